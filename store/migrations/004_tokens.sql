-- Only the SHA-256 of a token's secret is stored. Revoked and expired tokens keep
-- their rows, so that the listing shows what a token was.
CREATE TABLE tokens (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    workspace text NOT NULL CHECK (workspace <> ''),
    name text NOT NULL CHECK (name <> ''),
    scope text NOT NULL CHECK (scope IN ('read', 'write')),
    token_hash bytea NOT NULL UNIQUE CHECK (length(token_hash) = 32),
    created_by text NOT NULL,
    created_by_name text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    last_used_at timestamptz,
    revoked_at timestamptz,
    expires_at timestamptz
);
CREATE INDEX tokens_workspace ON tokens (workspace, id);
