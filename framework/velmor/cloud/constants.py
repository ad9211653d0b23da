# Subdomain under which deployed environments answer: https://<application_uuid>.<subdomain>.<host>/
VELMOR_ENV_SUBDOMAIN = "env"
