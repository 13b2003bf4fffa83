# Imported by the Python that the whole-program benchmarks write (run through
# bench_python of bench/hosted_server.sh): calls of the hosted server's API on loopback,
# and the repo of numbered files that several of them commit.
import base64, http.client, json, sys


class Api:
    """One kept-alive connection to the server on `port`, with its token. A call that the
    server refuses ends the program with `name`, the URL, the status and the answer's start."""

    def __init__(self, port, token, name):
        self.conn = http.client.HTTPConnection("127.0.0.1", int(port))
        self.headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
        self.name = name

    def call(self, method, url, body=None):
        self.conn.request(method, url, json.dumps(body) if body is not None else None, self.headers)
        r = self.conn.getresponse()
        data = r.read()
        if r.status >= 300:
            sys.exit("%s: %s: %d %s" % (self.name, url, r.status, data[:300]))
        return json.loads(data)

    def post(self, url, body):
        return self.call("POST", url, body)


# File i of a repo of numbered files (in folders of 100), and its content at version n.
def path(i):
    return "src/m%d/f%d.txt" % (i // 100, i % 100)


def content(i, n):
    return ("file %d version %d\n" % (i, n)).encode()


def commit_url(repo):
    return "/api/v1/w/local/repos/%s/commit" % repo


def make_base(api, repo, nfiles):
    """Makes `repo` with a base commit of files 0 to nfiles - 1 at version 0; its id."""
    api.post("/api/v1/w/local/repos", {"name": repo})
    changes = [{"path": path(i), "content_base64": base64.b64encode(content(i, 0)).decode()} for i in range(nfiles)]
    return api.post(commit_url(repo), {"ref": "main", "base": None, "message": "base", "changes": changes})["changeset"]["id"]


def commit_changes(api, repo, nfiles, head, first, last):
    """Commits first to last, one each on top of `head`, commit n changing file (n * 7) mod
    nfiles to version n; the last one's id."""
    for n in range(first, last + 1):
        i = (n * 7) % nfiles
        change = {"path": path(i), "content_base64": base64.b64encode(content(i, n)).decode()}
        head = api.post(commit_url(repo), {"ref": "main", "base": head, "message": "change %d" % n, "changes": [change]})["changeset"]["id"]
    return head
