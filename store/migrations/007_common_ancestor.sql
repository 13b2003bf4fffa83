-- The common ancestors of two changesets found by walking both histories at once, newest
-- first, so that the merge base and the check of a merge's base read the changesets down
-- to the answer and stop, however long the history below it.
--
-- Each changeset reached carries the colours of the starts it was reached from (1: a,
-- 2: b, 3: both). The walk pops the highest seq of the changesets reached; a parent's seq
-- is smaller than its child's, so every descendant of the popped changeset that was
-- reached has been popped before it and has passed its colours on: its colours are
-- complete when it is popped. The first changeset popped with both colours is thus the
-- common ancestor with the highest seq, and every later one popped with both is a common
-- ancestor too. Once no changeset left to pop carries one of the colours, none can get it
-- any more (colours only pass from a popped changeset to its parents), so no common
-- ancestor is left.
--
-- Lookups are by id alone, behind OFFSET 0, with sequential and bitmap scans turned off,
-- for the reasons the history walk gives: no statistics can turn a step into a scan.

-- The newest common ancestor of `a` and `b` in `repo` (each counts as its own ancestor),
-- null when there is none; with a `parent`, the newest common ancestor that has `parent`
-- among its parents, null when none has.
--
-- Some common ancestor has `parent` as a parent exactly when some child of `parent` is a
-- common ancestor: that child is the common ancestor. A child's seq is above its parent's,
-- so once the walk pops a seq at or below `parent`'s, no changeset left can be such a
-- child and the answer is none. A `parent` without a row of the repo has no seq to stop
-- at: the walk then goes on until no common ancestor is left, which is still exact.
CREATE FUNCTION common_ancestor(repo bigint, a text, b text, parent text) RETURNS text
LANGUAGE plpgsql STABLE
SET search_path FROM CURRENT
SET enable_seqscan = off
SET enable_bitmapscan = off
AS $walk$
DECLARE
	floor_seq bigint := 0; -- seq starts at 1: 0 stops nothing
	-- Reached, not yet popped: ids, seqs and colours in the same places.
	ids text[] := '{}';
	seqs bigint[] := '{}';
	colours int[] := '{}';
	top int;
	seen int;
	cur_id text;
	cur_seq bigint;
	cur_colour int;
	cur_parents text[];
	start_seq bigint;
	p_id text;
	p_seq bigint;
	found_at int;
BEGIN
	IF parent IS NOT NULL THEN
		floor_seq := coalesce(changeset_seq(repo, parent), 0);
	END IF;
	start_seq := changeset_seq(repo, a);
	IF start_seq IS NOT NULL THEN
		ids := ARRAY[a];
		seqs := ARRAY[start_seq];
		colours := ARRAY[1];
	END IF;
	start_seq := changeset_seq(repo, b);
	IF start_seq IS NOT NULL THEN
		IF b = a THEN
			colours[1] := 3;
		ELSE
			ids := ids || b;
			seqs := seqs || start_seq;
			colours := colours || 2;
		END IF;
	END IF;

	LOOP
		top := 0;
		seen := 0;
		FOR i IN 1 .. coalesce(array_length(ids, 1), 0) LOOP
			seen := seen | colours[i];
			IF top = 0 OR seqs[i] > seqs[top] THEN
				top := i;
			END IF;
		END LOOP;
		-- Nothing left, or one colour gone: no common ancestor is left either.
		IF seen <> 3 THEN
			RETURN NULL;
		END IF;
		cur_id := ids[top];
		cur_seq := seqs[top];
		cur_colour := colours[top];
		IF cur_seq <= floor_seq THEN
			RETURN NULL;
		END IF;
		ids := ids[:top - 1] || ids[top + 1:];
		seqs := seqs[:top - 1] || seqs[top + 1:];
		colours := colours[:top - 1] || colours[top + 1:];

		SELECT c.parents INTO cur_parents
		FROM (SELECT c.parents, c.repo_id FROM changesets c WHERE c.id = cur_id OFFSET 0) AS c
		WHERE c.repo_id = repo;
		IF cur_colour = 3 AND (parent IS NULL OR parent = ANY(cur_parents)) THEN
			RETURN cur_id;
		END IF;
		-- As in the history walk, a parent is only followed down to a smaller seq.
		FOR p_id, p_seq IN
			SELECT p.id, p.seq FROM unnest(cur_parents) AS pp (id)
			CROSS JOIN LATERAL (SELECT c.id, c.seq, c.repo_id FROM changesets c WHERE c.id = pp.id OFFSET 0) AS p
			WHERE p.repo_id = repo AND p.seq < cur_seq
		LOOP
			found_at := array_position(ids, p_id);
			IF found_at IS NULL THEN
				ids := ids || p_id;
				seqs := seqs || p_seq;
				colours := colours || cur_colour;
			ELSE
				colours[found_at] := colours[found_at] | cur_colour;
			END IF;
		END LOOP;
	END LOOP;
END
$walk$;
