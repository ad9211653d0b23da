# 0001_add_customer.py
