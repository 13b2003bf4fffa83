CREATE TABLE repos (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    workspace text NOT NULL DEFAULT '',
    name text NOT NULL,
    created_by text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (workspace, name)
);

CREATE TABLE changesets (
    repo_id bigint NOT NULL REFERENCES repos (id) ON DELETE CASCADE,
    id text NOT NULL,
    seq bigint GENERATED ALWAYS AS IDENTITY,
    parents text[] NOT NULL,
    tree text NOT NULL,
    author_id text NOT NULL,
    author_name text NOT NULL,
    message text NOT NULL,
    at timestamptz NOT NULL,
    PRIMARY KEY (repo_id, id)
);
CREATE INDEX changesets_seq ON changesets (repo_id, seq);

CREATE TABLE file_changes (
    repo_id bigint NOT NULL,
    changeset text NOT NULL,
    path text NOT NULL,
    status text NOT NULL CHECK (status IN ('added', 'modified', 'deleted')),
    blob text,
    previous_blob text,
    PRIMARY KEY (repo_id, changeset, path),
    FOREIGN KEY (repo_id, changeset) REFERENCES changesets (repo_id, id) ON DELETE CASCADE
);
CREATE INDEX file_changes_path ON file_changes (repo_id, path);

CREATE TABLE refs (
    repo_id bigint NOT NULL REFERENCES repos (id) ON DELETE CASCADE,
    name text NOT NULL,
    target text NOT NULL,
    version bigint NOT NULL DEFAULT 1,
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (repo_id, name)
);

CREATE TABLE objects (
    repo_id bigint NOT NULL REFERENCES repos (id) ON DELETE CASCADE,
    sha256 text NOT NULL,
    size bigint NOT NULL,
    kind text NOT NULL CHECK (kind IN ('blob', 'tree')),
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (repo_id, sha256)
);
CREATE INDEX objects_sha256 ON objects (sha256);
