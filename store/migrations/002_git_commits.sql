-- No foreign key to changesets: a push records its rows just before it writes the
-- changesets, and a refused push removes them again.
CREATE TABLE git_commits (
    repo_id bigint NOT NULL REFERENCES repos (id) ON DELETE CASCADE,
    changeset text NOT NULL,
    git_sha text NOT NULL,
    raw bytea,
    PRIMARY KEY (repo_id, changeset)
);
CREATE INDEX git_commits_sha ON git_commits (repo_id, git_sha);
