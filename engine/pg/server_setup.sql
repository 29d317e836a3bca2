-- The set-up of one practice's database: its schema, catalog, directories
-- and the owner's functions, and the rights of its application role.
-- `kalvoio server-setup` runs it (with the names of the practice's
-- database, owner role and application role for :"db", :"owner" and
-- :"app") after it has made the roles and the database; psql can run it
-- the same way (docs/deploying.md). Run again, it changes nothing that is
-- right and puts right what is not: a database set up by an earlier
-- version gets the functions, its files' tables go to the owner, and the
-- application role keeps only the rights below.
BEGIN;
REVOKE ALL ON DATABASE :"db" FROM PUBLIC;
GRANT CONNECT ON DATABASE :"db" TO :"app";
REVOKE ALL ON SCHEMA public FROM PUBLIC;
SET ROLE :"owner";
CREATE SCHEMA IF NOT EXISTS kalvoio;
-- One row per file: its name, its number (which names its table, its
-- sequence and its locks), its organisation and definition (record length;
-- offset, length and duplicates flag of each key).
CREATE TABLE IF NOT EXISTS kalvoio.catalog (
  number integer GENERATED ALWAYS AS IDENTITY (MAXVALUE 16777215)
         PRIMARY KEY,
  path text NOT NULL UNIQUE,
  indexed boolean NOT NULL,
  record_length integer NOT NULL,
  keys integer[] NOT NULL
);
-- A file that a copy, backup or restore made and has not yet checked
-- whole is marked incomplete: every open but the copy's own is refused
-- (9/081) until the copy clears the mark, or `kalvoio remove` removes it.
-- (A catalog set up before gets the column here.)
ALTER TABLE kalvoio.catalog
  ADD COLUMN IF NOT EXISTS incomplete boolean NOT NULL DEFAULT false;
-- The practice's directories, each by its name with a "/" at its end
-- ("DATA/", "/srv/practice/DATA/"): a file is made only in one of these
-- or in the top of the names ("", "/", "C:/", "//server/share/"). Every
-- directory that holds one of the catalog's names is one of them.
CREATE TABLE IF NOT EXISTS kalvoio.directories (
  path text PRIMARY KEY
);

-- The directory of a file name: the name up to its last "/", with it;
-- "" for a name without one (a file at the top of the names).
CREATE OR REPLACE FUNCTION kalvoio.directory_of(name text) RETURNS text
  LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $$
  SELECT CASE WHEN strpos(name, '/') = 0 THEN ''
              ELSE left(name, length(name) - strpos(reverse(name), '/') + 1)
         END
$$;

-- Is `dir` a directory of the practice?
CREATE OR REPLACE FUNCTION kalvoio.directory_known(dir text) RETURNS boolean
  LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
  SELECT dir IN ('', '/') OR dir ~ '^([A-Z]:/|//[^/]+/([^/]+/)?)$'
         OR EXISTS (SELECT 1 FROM kalvoio.directories d WHERE d.path = dir)
$$;

-- Gives the file name `name` its catalog row (and so its number), when its
-- directory is one of the practice's; a row without a table is a name
-- whose file does not exist (yet).
CREATE OR REPLACE FUNCTION kalvoio.enter_name(name text) RETURNS void
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF name IS NULL OR name = '' THEN
    RAISE EXCEPTION 'no file name' USING ERRCODE = '22023';
  END IF;
  IF NOT kalvoio.directory_known(kalvoio.directory_of(name)) THEN
    RAISE EXCEPTION 'no such directory of the practice: %', name
      USING ERRCODE = 'KV030';
  END IF;
  INSERT INTO kalvoio.catalog (path, indexed, record_length, keys)
    VALUES (name, false, 0, '{}') ON CONFLICT (path) DO NOTHING;
END
$$;

-- The directories of the names already in the catalog.
INSERT INTO kalvoio.directories (path)
  SELECT DISTINCT kalvoio.directory_of(path) FROM kalvoio.catalog
   WHERE NOT kalvoio.directory_known(kalvoio.directory_of(path))
  ON CONFLICT (path) DO NOTHING;

-- Makes `dir` (a name with a "/" at its end) and the directories above it
-- directories of the practice.
CREATE OR REPLACE FUNCTION kalvoio.make_directory(dir text) RETURNS void
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  i integer;
BEGIN
  IF dir IS NULL OR right(dir, 1) <> '/' THEN
    RAISE EXCEPTION 'not a directory name' USING ERRCODE = '22023';
  END IF;
  FOR i IN 1 .. length(dir) LOOP
    IF substr(dir, i, 1) = '/'
       AND NOT kalvoio.directory_known(left(dir, i)) THEN
      INSERT INTO kalvoio.directories (path) VALUES (left(dir, i))
        ON CONFLICT (path) DO NOTHING;
    END IF;
  END LOOP;
END
$$;

-- Empties file `num` and stores its new definition: its table (and, when
-- indexed, its sequence) made afresh, in the caller's transaction. Refused
-- while another session has the file open (each open holds (num, 1)). The
-- arguments are checked; the statements name the table by the number only.
CREATE OR REPLACE FUNCTION kalvoio.make_file(num integer, is_indexed boolean,
                                             reclen integer, keydefs integer[])
  RETURNS void
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  kc integer := coalesce(array_length(keydefs, 1), 0) / 3;
  cols text := '';
  k integer;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM kalvoio.catalog WHERE number = num) THEN
    RAISE EXCEPTION 'no file number %', num USING ERRCODE = '22023';
  END IF;
  IF is_indexed IS NULL OR reclen IS NULL OR reclen < 1 OR reclen > 65535
     OR coalesce(array_length(keydefs, 1), 0) % 3 <> 0
     OR (is_indexed AND (kc < 1 OR kc > 8)) OR (NOT is_indexed AND kc <> 0)
     OR array_ndims(keydefs) > 1 THEN
    RAISE EXCEPTION 'not a file definition' USING ERRCODE = '22023';
  END IF;
  FOR k IN 0 .. kc - 1 LOOP
    IF keydefs[3 * k + 1] IS NULL OR keydefs[3 * k + 1] < 0
       OR keydefs[3 * k + 2] IS NULL OR keydefs[3 * k + 2] < 1
       OR keydefs[3 * k + 2] > 255
       OR keydefs[3 * k + 1] + keydefs[3 * k + 2] > reclen
       OR keydefs[3 * k + 3] IS NULL OR keydefs[3 * k + 3] NOT IN (0, 1) THEN
      RAISE EXCEPTION 'not a file definition' USING ERRCODE = '22023';
    END IF;
  END LOOP;
  IF NOT pg_try_advisory_xact_lock(num, 1) THEN
    RAISE EXCEPTION 'file % is open', num USING ERRCODE = 'KV065';
  END IF;
  EXECUTE format('DROP TABLE IF EXISTS kalvoio.f%s', num);
  EXECUTE format('DROP SEQUENCE IF EXISTS kalvoio.s%s', num);
  IF is_indexed THEN
    FOR k IN 1 .. kc - 1 LOOP
      cols := cols || format(', a%s bytea NOT NULL UNIQUE', k);
    END LOOP;
    EXECUTE format('CREATE TABLE kalvoio.f%s (k0 bytea PRIMARY KEY, '
                   'id bigint NOT NULL%s, rec bytea NOT NULL)', num, cols);
    EXECUTE format('CREATE SEQUENCE kalvoio.s%s INCREMENT BY %s MINVALUE 1 '
                   'MAXVALUE %s START 1', num, kc, (1::bigint << 40) - 1 - 8);
  ELSE
    EXECUTE format('CREATE TABLE kalvoio.f%s (pos bigint PRIMARY KEY, '
                   'rec bytea NOT NULL)', num);
  END IF;
  UPDATE kalvoio.catalog SET indexed = is_indexed, record_length = reclen,
         keys = keydefs WHERE number = num;
END
$$;

-- Drops file `num`'s table and sequence, unless another session has the
-- file open: false then. The name keeps its catalog row (no file).
CREATE OR REPLACE FUNCTION kalvoio.remove_file(num integer) RETURNS boolean
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF NOT pg_try_advisory_xact_lock(num, 1) THEN
    RETURN false;
  END IF;
  EXECUTE format('DROP TABLE IF EXISTS kalvoio.f%s', num);
  EXECUTE format('DROP SEQUENCE IF EXISTS kalvoio.s%s', num);
  UPDATE kalvoio.catalog SET incomplete = false WHERE number = num;
  RETURN true;
END
$$;

-- Marks file `num` incomplete (a copy's new file, in the transaction that
-- makes it) or complete (after the copy's last check). Refused while a
-- session other than the caller's has the file open.
CREATE OR REPLACE FUNCTION kalvoio.mark_file(num integer, is_incomplete boolean)
  RETURNS void
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
BEGIN
  IF is_incomplete IS NULL
     OR NOT EXISTS (SELECT 1 FROM kalvoio.catalog WHERE number = num) THEN
    RAISE EXCEPTION 'no file number %', num USING ERRCODE = '22023';
  END IF;
  IF NOT pg_try_advisory_xact_lock(num, 1) THEN
    RAISE EXCEPTION 'file % is open', num USING ERRCODE = 'KV065';
  END IF;
  UPDATE kalvoio.catalog SET incomplete = is_incomplete WHERE number = num;
END
$$;

-- Moves the sequence of indexed file `num` on so that its next block of
-- numbers comes after `highest` (an import that carried identities and
-- places up to it). Forward only: numbers given out are never given again.
CREATE OR REPLACE FUNCTION kalvoio.start_sequence_after(num integer,
                                                        highest bigint)
  RETURNS void
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp
AS $$
DECLARE
  seq regclass;
  last bigint;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM kalvoio.catalog
                  WHERE number = num AND indexed) THEN
    RAISE EXCEPTION 'no indexed file number %', num USING ERRCODE = '22023';
  END IF;
  seq := pg_catalog.to_regclass(format('kalvoio.s%s', num));
  IF seq IS NULL OR highest IS NULL OR highest < 1 THEN
    RAISE EXCEPTION 'no sequence to move' USING ERRCODE = '22023';
  END IF;
  EXECUTE format('SELECT last_value FROM kalvoio.s%s', num) INTO last;
  IF highest > last THEN
    PERFORM pg_catalog.setval(seq, highest);
  END IF;
END
$$;

-- The files' tables and sequences belong to the owner, those made later
-- too (made by its functions), and the application role may read and
-- change their records.
ALTER DEFAULT PRIVILEGES FOR ROLE :"owner" IN SCHEMA kalvoio
  GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO :"app";
ALTER DEFAULT PRIVILEGES FOR ROLE :"owner" IN SCHEMA kalvoio
  GRANT USAGE ON SEQUENCES TO :"app";
ALTER DEFAULT PRIVILEGES FOR ROLE :"owner" IN SCHEMA kalvoio
  REVOKE EXECUTE ON FUNCTIONS FROM PUBLIC;
RESET ROLE;
-- Tables and sequences that another role made (the application role, in
-- the set-up of earlier versions) go to the owner.
DO $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT c.relname, c.relkind FROM pg_catalog.pg_class c
             JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
            WHERE n.nspname = 'kalvoio' AND c.relkind IN ('r', 'S')
              AND c.relowner <> n.nspowner LOOP
    EXECUTE format('ALTER %s kalvoio.%I OWNER TO %I',
                   CASE r.relkind WHEN 'S' THEN 'SEQUENCE' ELSE 'TABLE' END,
                   r.relname,
                   (SELECT pg_catalog.pg_get_userbyid(nspowner)
                      FROM pg_catalog.pg_namespace WHERE nspname = 'kalvoio'));
  END LOOP;
END
$$;
-- The application role: it reads the catalog and the directories, reads
-- and changes the records of the practice's files, and makes names,
-- files and directories and removes files through the functions above.
-- It owns nothing and can create, alter or drop nothing.
REVOKE ALL ON SCHEMA kalvoio FROM PUBLIC, :"app";
GRANT USAGE ON SCHEMA kalvoio TO :"app";
REVOKE ALL ON ALL TABLES IN SCHEMA kalvoio FROM PUBLIC, :"app";
REVOKE ALL ON ALL SEQUENCES IN SCHEMA kalvoio FROM PUBLIC, :"app";
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA kalvoio FROM PUBLIC, :"app";
GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA kalvoio
  TO :"app";
GRANT USAGE ON ALL SEQUENCES IN SCHEMA kalvoio TO :"app";
REVOKE ALL ON kalvoio.catalog, kalvoio.directories FROM :"app";
REVOKE ALL ON SEQUENCE kalvoio.catalog_number_seq FROM :"app";
GRANT SELECT ON kalvoio.catalog, kalvoio.directories TO :"app";
GRANT EXECUTE ON FUNCTION kalvoio.enter_name(text),
  kalvoio.make_directory(text),
  kalvoio.make_file(integer, boolean, integer, integer[]),
  kalvoio.remove_file(integer),
  kalvoio.mark_file(integer, boolean),
  kalvoio.start_sequence_after(integer, bigint) TO :"app";
COMMIT;
