-- The cut of a page below a cursor (008) found by following lines (009) rather than by
-- reading every changeset between the cursor and the start, so that a page deep in a
-- long history costs about what the first page does.
--
-- Below a bound, the ancestors of a changeset reached along its line are the line's
-- changesets under the bound, of which the newest is in the cut; those reached off the
-- line come through the parents that lead off it at or above the bound. So the cut takes
-- a lookup or two per line and per merge above the bound, whatever the number of
-- changesets there: on a history of one line, three lookups.

-- The pass of 008 stays for histories of many lines or merges above the bound, where
-- reading each changeset between once costs less than looking each of them up.
ALTER FUNCTION history_cut(bigint, text, bigint) RENAME TO history_cut_pass;

-- The cut that history_cut_pass gives (in another order, perhaps with a changeset more
-- than once, and without the parents the repo has no row of), found by following lines;
-- null once it would take more lookups than one per `share` changesets between the bound
-- and the start (0: any number).
CREATE FUNCTION history_cut_lines(repo bigint, start text, bound bigint, share bigint) RETURNS text[]
LANGUAGE plpgsql STABLE
SET search_path FROM CURRENT
SET enable_seqscan = off
SET enable_bitmapscan = off
AS $cut$
DECLARE
	top bigint;
	top_line bigint;
	-- Changesets at or above the bound whose lines are to be followed down from them,
	-- taken in turn from `next` on.
	queued_seqs bigint[];
	queued_lines bigint[];
	next int := 1;
	-- The lines followed, each from the newest changeset taken on it so far.
	lines bigint[] := '{}';
	line_tops bigint[] := '{}';
	known int;
	at_seq bigint;
	at_line bigint;
	from_seq bigint;
	cut text[] := '{}';
	below text;
	merge record;
	parent text;
	parent_seq bigint;
	parent_line bigint;
	lookups bigint := 1;
BEGIN
	SELECT s.seq, s.line INTO top, top_line
	FROM (SELECT c.seq, c.line, c.repo_id FROM changesets c WHERE c.id = start OFFSET 0) AS s
	WHERE s.repo_id = repo;
	IF bound = 0 OR top IS NULL OR top < bound THEN
		RETURN ARRAY[start];
	END IF;
	queued_seqs := ARRAY[top];
	queued_lines := ARRAY[top_line];
	WHILE next <= cardinality(queued_seqs) LOOP
		at_seq := queued_seqs[next];
		at_line := queued_lines[next];
		next := next + 1;
		known := array_position(lines, at_line);
		IF known IS NULL THEN
			lines := lines || at_line;
			line_tops := line_tops || at_seq;
			from_seq := bound;
			SELECT l.id INTO below
			FROM (SELECT c.id, c.repo_id FROM changesets c WHERE c.line = at_line AND c.seq < bound
			      ORDER BY c.seq DESC LIMIT 1) AS l
			WHERE l.repo_id = repo;
			IF below IS NOT NULL AND NOT below = ANY(cut) THEN
				cut := cut || below;
			END IF;
			lookups := lookups + 2;
		ELSIF line_tops[known] >= at_seq THEN
			CONTINUE; -- followed from higher up already
		ELSE
			-- Followed from lower down: only the part above that is new.
			from_seq := line_tops[known] + 1;
			line_tops[known] := at_seq;
			lookups := lookups + 1;
		END IF;

		FOR merge IN
			SELECT m.parents[CASE WHEN m.line = m.seq THEN 1 ELSE 2 END:] AS off_line
			FROM (SELECT c.parents, c.line, c.seq, c.repo_id FROM changesets c
			      WHERE (c.line = c.seq OR cardinality(c.parents) > 1)
			        AND (CASE WHEN c.line = c.seq OR cardinality(c.parents) > 1 THEN c.line END) = at_line
			        AND c.seq >= from_seq AND c.seq <= at_seq
			      OFFSET 0) AS m
			WHERE m.repo_id = repo
		LOOP
			FOREACH parent IN ARRAY merge.off_line LOOP
				SELECT p.seq, p.line INTO parent_seq, parent_line
				FROM (SELECT c.seq, c.line, c.repo_id FROM changesets c WHERE c.id = parent OFFSET 0) AS p
				WHERE p.repo_id = repo;
				lookups := lookups + 1;
				IF parent_seq IS NULL THEN
					CONTINUE; -- no row: the walk has nothing to list there
				ELSIF parent_seq < bound THEN
					IF NOT parent = ANY(cut) THEN
						cut := cut || parent;
					END IF;
				ELSE
					queued_seqs := queued_seqs || parent_seq;
					queued_lines := queued_lines || parent_line;
				END IF;
			END LOOP;
			IF lookups * share > top - bound THEN
				RETURN NULL;
			END IF;
		END LOOP;
		IF lookups * share > top - bound THEN
			RETURN NULL;
		END IF;
	END LOOP;
	RETURN cut;
END
$cut$;

-- The starts of a walk of `repo`'s history from `start` that lists only changesets with
-- a seq below `bound` (0: no bound, the start alone). Following the lines is given the
-- time of the pass at most (a lookup takes about as long as passing four changesets),
-- so a history of many merges costs at most about twice what the pass alone did.
CREATE FUNCTION history_cut(repo bigint, start text, bound bigint) RETURNS text[]
LANGUAGE sql STABLE
SET search_path FROM CURRENT
SET enable_seqscan = off
SET enable_bitmapscan = off
AS $cut$
	SELECT coalesce(history_cut_lines(repo, start, bound, 4), history_cut_pass(repo, start, bound))
$cut$;
