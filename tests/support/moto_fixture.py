# The `moto` test fixture: an S3-compatible server (moto_server) on a free loopback port
# with its IAM authentication switched on, so that every request must carry a valid
# Signature Version 4 of a key the server knows.
#
#   moto_fixture.py start <env file>   starts it, makes an IAM user with a key that may do
#                                      everything in S3 and the bucket "zerva-test", and
#                                      writes KEY=VALUE lines (endpoint, keys, bucket, pid)
#   moto_fixture.py stop <env file>    stops the server the file names and removes the file
#
# A server that an interrupted run left behind is stopped by the next start.
import json
import os
import signal
import socket
import subprocess
import sys
import time

import boto3

BUCKET = "zerva-test"
# The server takes this many requests without a signature: the three that make the
# user, its key and its policy. Every later request is checked.
SETUP_REQUESTS = 3


def read_env(path):
    try:
        with open(path) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except FileNotFoundError:
        return None


def stop(path):
    env = read_env(path)
    if env and env.get("PID"):
        pid = int(env["PID"])
        try:
            os.killpg(pid, signal.SIGTERM)
            for _ in range(100):
                # The server is our child only when this process started it.
                try:
                    if os.waitpid(pid, os.WNOHANG)[0] == pid:
                        break
                except ChildProcessError:
                    os.kill(pid, 0)
                time.sleep(0.05)
            else:
                os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for leftover in (path, path + ".log"):
        if os.path.exists(leftover):
            os.remove(leftover)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(path):
    stop(path)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    for _ in range(5):
        port = free_port()
        log = open(path + ".log", "w")
        env = dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT=str(SETUP_REQUESTS))
        server = subprocess.Popen(["moto_server", "-H", "127.0.0.1", "-p", str(port)], stdout=log,
                                  stderr=subprocess.STDOUT, env=env, start_new_session=True)
        deadline = time.time() + 30
        up = False
        while time.time() < deadline and server.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                up = True
                break
            except OSError:
                time.sleep(0.05)
        if up:
            break
        # The port was taken in between, or the server died: try another one.
        if server.poll() is None:
            os.killpg(server.pid, signal.SIGKILL)
        server.wait()
    else:
        sys.exit("moto_fixture: moto_server did not start; see " + path + ".log")

    endpoint = "http://127.0.0.1:%d" % port
    with open(path, "w") as f:
        f.write("PID=%d\n" % server.pid)
    plain = dict(endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="setup",
                 aws_secret_access_key="setup")
    iam = boto3.client("iam", **plain)
    iam.create_user(UserName="zerva")
    key = iam.create_access_key(UserName="zerva")["AccessKey"]
    iam.put_user_policy(UserName="zerva", PolicyName="s3", PolicyDocument=json.dumps(
        {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}))
    s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                      aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"])
    s3.create_bucket(Bucket=BUCKET)
    with open(path, "w") as f:
        f.write("PID=%d\nENDPOINT=%s\nACCESS_KEY=%s\nSECRET_KEY=%s\nBUCKET=%s\n" %
                (server.pid, endpoint, key["AccessKeyId"], key["SecretAccessKey"], BUCKET))
    print("moto test server at " + endpoint)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit("usage: moto_fixture.py start|stop <env file>")
    (start if sys.argv[1] == "start" else stop)(sys.argv[2])
