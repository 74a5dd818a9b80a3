# One call of the development backend's admin interface: admin.py METHOD PATH < body; prints the
# HTTP status.
import sys
import urllib.error
import urllib.request

body = sys.stdin.buffer.read()
kind = "application/json" if body.startswith(b"{") else "application/octet-stream"
request = urllib.request.Request("http://127.0.0.1:8444" + sys.argv[2], data=body, method=sys.argv[1],
                                 headers={"Content-Type": kind})
try:
    print(urllib.request.urlopen(request, timeout=10).status)
except urllib.error.HTTPError as e:
    print(e.code)
