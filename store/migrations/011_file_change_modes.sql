-- Whether each file a changeset adds or modifies is executable, so that what it changed
-- can be told from its rows alone, without reading its manifest or its parent's: the git
-- export edits the parent's git tree from them. Rows written before this column was
-- added keep null, and so do the rows of deleted files; a changeset with a null row for
-- a file it sets is compared manifest to manifest as before.
ALTER TABLE file_changes ADD COLUMN executable boolean;
