-- A repo's history walked newest first, so that a page of the log or an ancestry
-- check reads the changesets it needs and stops, however long the history.
--
-- A parent is always stored before its child, so its seq is smaller: popping the
-- highest seq off the set of changesets reached but not yet listed gives the ancestors
-- in seq order, and each is listed once (all its children, having higher seqs, were
-- popped before it, so every path to it is known by then). Each step looks up the
-- popped changeset's parents by id and nothing else.
--
-- The plan must not depend on the tables' statistics: taken when a repo had one
-- changeset they claim that repo_id is unique, and never taken they guess, and either
-- can turn a lookup into a scan of the whole repo at every step. So each lookup is by id
-- alone, behind OFFSET 0 so that the repo condition stays outside it, on an index whose
-- first column is that id (no other index can serve it); and the function turns off
-- sequential and bitmap scans for its own statement, which leaves that index as the
-- only way in. The repo condition is checked on the rows found, which are few: an id
-- names one changeset in every repo that holds it.
CREATE INDEX changesets_id ON changesets (id);
CREATE INDEX file_changes_changeset ON file_changes (changeset);

-- The changesets of `repo` reachable from `start` (itself included) with a seq of at
-- least `floor_seq`, newest first; of those, only the ones with a seq below `bound`
-- (0: no bound) and with a file change at `path_filter` or under it as a folder (empty:
-- any), at most `max_rows` of them. Changesets above the bound are walked through but
-- not returned. Each row comes with its counts of added, modified and deleted files.
CREATE FUNCTION history_walk(repo bigint, start text, floor_seq bigint, bound bigint, path_filter text,
                             max_rows bigint)
RETURNS TABLE (id text, seq bigint, parents text[], tree text, author_id text, author_name text, message text,
               at timestamptz, added bigint, modified bigint, deleted bigint)
LANGUAGE plpgsql STABLE
SET search_path FROM CURRENT
SET enable_seqscan = off
SET enable_bitmapscan = off
AS $walk$
#variable_conflict use_column
BEGIN
	RETURN QUERY
	WITH RECURSIVE walk (id, seq, parents, tree, author_id, author_name, message, at, pending_ids, pending_seqs) AS (
			SELECT s.id, s.seq, s.parents, s.tree, s.author_id, s.author_name, s.message, s.at, '{}'::text[], '{}'::bigint[]
			FROM (SELECT * FROM changesets c WHERE c.id = start OFFSET 0) AS s
			WHERE s.repo_id = repo AND s.seq >= floor_seq
		UNION ALL
			-- pending: reached, not yet listed, highest seq first; the next one listed is
			-- the highest of those and of the listed one's parents.
			SELECT s.id, s.seq, s.parents, s.tree, s.author_id, s.author_name, s.message, s.at, f.ids[2:], f.seqs[2:]
			FROM walk w
			CROSS JOIN LATERAL (
				SELECT array_agg(u.id ORDER BY u.seq DESC) AS ids, array_agg(u.seq ORDER BY u.seq DESC) AS seqs
				FROM (SELECT q.id, q.seq FROM unnest(w.pending_ids, w.pending_seqs) AS q (id, seq)
				      UNION
				      SELECT p.id, p.seq FROM unnest(w.parents) AS pp (id)
				      CROSS JOIN LATERAL (SELECT c.id, c.seq, c.repo_id FROM changesets c WHERE c.id = pp.id OFFSET 0) AS p
				      WHERE p.repo_id = repo AND p.seq < w.seq) AS u
			) AS f
			CROSS JOIN LATERAL (SELECT * FROM changesets c WHERE c.id = f.ids[1] OFFSET 0) AS s
			WHERE s.repo_id = repo AND s.seq >= floor_seq
		)
		-- One row comes out of each step, in the walk's order; the limit ends the walk, and
		-- only the rows it lets through are counted.
		SELECT w.id, w.seq, w.parents, w.tree, w.author_id, w.author_name, w.message, w.at, n.added, n.modified, n.deleted
		FROM walk w
		CROSS JOIN LATERAL (
			SELECT count(*) FILTER (WHERE fc.status = 'added') AS added,
			       count(*) FILTER (WHERE fc.status = 'modified') AS modified,
			       count(*) FILTER (WHERE fc.status = 'deleted') AS deleted
			FROM (SELECT fc.repo_id, fc.status FROM file_changes fc WHERE fc.changeset = w.id OFFSET 0) AS fc
			WHERE fc.repo_id = repo
		) AS n
		WHERE (bound = 0 OR w.seq < bound)
		  AND (path_filter = '' OR EXISTS (
		      SELECT 1 FROM (SELECT fc.repo_id, fc.path FROM file_changes fc WHERE fc.changeset = w.id OFFSET 0) AS fc
		      WHERE fc.repo_id = repo AND (fc.path = path_filter OR starts_with(fc.path, path_filter || '/'))))
		LIMIT max_rows;
END
$walk$;

-- The seq of one changeset of `repo`, null when the repo has no such changeset; looked
-- up as the walk looks up changesets, for the same reason.
CREATE FUNCTION changeset_seq(repo bigint, changeset text) RETURNS bigint
LANGUAGE sql STABLE
SET search_path FROM CURRENT
SET enable_seqscan = off
SET enable_bitmapscan = off
AS $seq$
	SELECT c.seq FROM (SELECT c.seq, c.repo_id FROM changesets c WHERE c.id = changeset OFFSET 0) AS c
	WHERE c.repo_id = repo
$seq$;
