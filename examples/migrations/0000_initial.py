# 0000_initial.py
