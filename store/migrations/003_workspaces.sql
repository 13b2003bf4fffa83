-- Repos made before workspaces existed belong to the local server.
UPDATE repos SET workspace = 'local' WHERE workspace = '';
ALTER TABLE repos ALTER COLUMN workspace DROP DEFAULT;
ALTER TABLE repos ADD CONSTRAINT repos_workspace_set CHECK (workspace <> '');
