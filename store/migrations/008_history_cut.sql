-- A page of the log that starts below a changeset (its `before` cursor) without walking
-- the history above it step by step.
--
-- The changesets such a page may list are the ancestors of the start with a seq below
-- the bound. Every one of them is reached from the start through the cut: the ancestors
-- below the bound that are parents of an ancestor at or above it (or the start itself,
-- when it is below the bound). A walk from the whole cut therefore lists exactly what the
-- walk from the start listed once past the bound, in the same order. The cut comes from
-- one pass over the repo's changesets between the bound and the start, newest first,
-- holding the changesets reached but not yet passed: a parent's seq is below its child's,
-- so each is passed only after all its children were. That pass reads each row once, a
-- small part of what a step of the walk costs.

-- The starts of a walk of `repo`'s history from `start` that lists only changesets with
-- a seq below `bound` (0: no bound, the start alone). May name parents without a row of
-- the repo, which the walk passes over.
CREATE FUNCTION history_cut(repo bigint, start text, bound bigint) RETURNS text[]
LANGUAGE plpgsql STABLE
SET search_path FROM CURRENT
SET enable_seqscan = off
SET enable_bitmapscan = off
AS $cut$
DECLARE
	top bigint := changeset_seq(repo, start);
	reached text[] := ARRAY[start];
	passed text;
	parents text[];
	parent text;
BEGIN
	IF bound = 0 OR top IS NULL OR top < bound THEN
		RETURN reached;
	END IF;
	FOR passed, parents IN
		SELECT c.id, c.parents FROM changesets c WHERE c.repo_id = repo AND c.seq >= bound AND c.seq <= top
		ORDER BY c.seq DESC
	LOOP
		CONTINUE WHEN NOT passed = ANY(reached);
		reached := array_remove(reached, passed);
		FOREACH parent IN ARRAY parents LOOP
			IF NOT parent = ANY(reached) THEN
				reached := reached || parent;
			END IF;
		END LOOP;
		EXIT WHEN cardinality(reached) = 0;
	END LOOP;
	RETURN reached;
END
$cut$;

-- The history walk of 006 from several starts at once: the one with the highest seq is
-- listed first and the others wait among the changesets reached. From one start it is
-- that walk, which now runs here.
CREATE FUNCTION history_walk_from(repo bigint, starts text[], floor_seq bigint, bound bigint, path_filter text,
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
			SELECT s.id, s.seq, s.parents, s.tree, s.author_id, s.author_name, s.message, s.at, f.ids[2:], f.seqs[2:]
			FROM (
				SELECT array_agg(u.id ORDER BY u.seq DESC) AS ids, array_agg(u.seq ORDER BY u.seq DESC) AS seqs
				FROM (SELECT DISTINCT p.id, p.seq FROM unnest(starts) AS pp (id)
				      CROSS JOIN LATERAL (SELECT c.id, c.seq, c.repo_id FROM changesets c WHERE c.id = pp.id OFFSET 0) AS p
				      WHERE p.repo_id = repo AND p.seq >= floor_seq) AS u
			) AS f
			CROSS JOIN LATERAL (SELECT * FROM changesets c WHERE c.id = f.ids[1] OFFSET 0) AS s
			WHERE s.repo_id = repo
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

CREATE OR REPLACE FUNCTION history_walk(repo bigint, start text, floor_seq bigint, bound bigint, path_filter text,
                                        max_rows bigint)
RETURNS TABLE (id text, seq bigint, parents text[], tree text, author_id text, author_name text, message text,
               at timestamptz, added bigint, modified bigint, deleted bigint)
LANGUAGE sql STABLE
SET search_path FROM CURRENT
SET enable_seqscan = off
SET enable_bitmapscan = off
AS $one$
	SELECT * FROM history_walk_from(repo, ARRAY[start], floor_seq, bound, path_filter, max_rows)
$one$;
