# 0002_add_order_total.py
