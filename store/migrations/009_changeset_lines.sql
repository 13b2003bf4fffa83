-- Each changeset lies on a line: a path of changesets each of which has the one before it
-- as its first parent. A changeset continues the line of its first parent when it is the
-- first child to do so (the parent is still the line's newest changeset), and otherwise
-- (no parents, a first parent the repo has no row of, or a parent whose line has gone on
-- without it) starts a line of its own, named by its own seq. A line therefore never
-- forks, and every changeset of a line is an ancestor of the newer ones on it. The
-- parents that lead off a line are those of its oldest changeset and the second and
-- later parents of the others (merges); only the changesets with such parents are in the
-- second index below.
--
-- The lookups are made as in 006, so that no statistics can turn one into a scan: by a
-- condition only its own index serves (a line is a seq, and so names changesets of one
-- repo only), the repo checked outside it, with sequential and bitmap scans off.
ALTER TABLE changesets ADD COLUMN line bigint;

-- The line of a changeset of `repo` with `parent_ids`, stored as `own_seq`, among the
-- changesets stored before it (it must see those written by the same statement: not STABLE).
CREATE FUNCTION changeset_line(repo bigint, parent_ids text[], own_seq bigint) RETURNS bigint
LANGUAGE plpgsql
SET search_path FROM CURRENT
SET enable_seqscan = off
SET enable_bitmapscan = off
AS $line$
DECLARE
	parent_seq bigint;
	parent_line bigint;
BEGIN
	SELECT p.seq, p.line INTO parent_seq, parent_line
	FROM (SELECT c.seq, c.line, c.repo_id FROM changesets c WHERE c.id = parent_ids[1] OFFSET 0) AS p
	WHERE p.repo_id = repo;
	IF parent_line IS NULL
	   OR EXISTS (SELECT 1 FROM changesets c WHERE c.line = parent_line AND c.seq > parent_seq) THEN
		RETURN own_seq;
	END IF;
	RETURN parent_line;
END
$line$;

CREATE INDEX changesets_line ON changesets (line, seq);

-- The changesets stored so far, oldest first, each seeing the lines of those before it.
DO $fill$
DECLARE
	row record;
BEGIN
	FOR row IN SELECT c.repo_id, c.id, c.parents, c.seq FROM changesets c ORDER BY c.seq LOOP
		UPDATE changesets c SET line = changeset_line(row.repo_id, row.parents, row.seq)
		WHERE c.repo_id = row.repo_id AND c.id = row.id;
	END LOOP;
END
$fill$;
ALTER TABLE changesets ALTER COLUMN line SET NOT NULL;

-- And each one stored from here on, as it is written. The writer of changesets holds the
-- repo's lock while it writes, so no two children of a changeset are given its line at
-- once.
CREATE FUNCTION changesets_line() RETURNS trigger
LANGUAGE plpgsql
SET search_path FROM CURRENT
AS $trigger$
BEGIN
	NEW.line := changeset_line(NEW.repo_id, NEW.parents, NEW.seq);
	RETURN NEW;
END
$trigger$;
CREATE TRIGGER changesets_line BEFORE INSERT ON changesets FOR EACH ROW EXECUTE FUNCTION changesets_line();

-- The changesets with parents off their line, under a key of their own: the line.
CREATE INDEX changesets_line_merges ON changesets ((CASE WHEN line = seq OR cardinality(parents) > 1 THEN line END), seq)
	WHERE line = seq OR cardinality(parents) > 1;
