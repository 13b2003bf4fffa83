# Signs requests with botocore's SigV4Auth, the signer of the AWS SDK for Python, so that
# the store's own signer can be checked against one written by others.
#
# Input: one JSON object per line, {"method", "host", "path" (raw, not encoded),
# "query" (raw), "headers": [[name, value], ...], "payload", "amz_date", "access_key",
# "secret_key", "region", "service"}; the headers carry X-Amz-Content-Sha256, which
# botocore takes as the payload hash. Output: one line per case, the canonical request
# in hexadecimal, a tab, and the signature.
import json
import sys
from urllib.parse import parse_qsl

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

# botocore signs these; the store's signer leaves them out, since a proxy or the HTTP
# client may change them on the way.
NOT_SIGNED = {"content-length", "accept-encoding", "authorization"}

for line in sys.stdin:
    case = json.loads(line)
    headers = [(n, v) for n, v in case["headers"] if n.lower() not in NOT_SIGNED]
    headers.append(("X-Amz-Date", case["amz_date"]))
    request = AWSRequest(method=case["method"], url="http://" + case["host"] + (case["path"] or "/"))
    for name, value in headers:
        request.headers[name] = value  # a repeated name adds a value, as on the wire
    request.params = parse_qsl(case["query"], keep_blank_values=True)
    request.context["timestamp"] = case["amz_date"]
    auth = SigV4Auth(Credentials(case["access_key"], case["secret_key"]), case["service"], case["region"])
    canonical = auth.canonical_request(request)
    signature = auth.signature(auth.string_to_sign(request, canonical), request)
    sys.stdout.write(canonical.encode("utf-8").hex() + "\t" + signature + "\n")
