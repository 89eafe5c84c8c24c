#include "store/schema.hpp"

namespace tolvane_store::schema {

namespace {

constexpr SqlText M1 = R"sql(
CREATE TABLE flow (
  id INTEGER PRIMARY KEY,
  external_id BLOB NOT NULL UNIQUE,
  project TEXT NOT NULL,
  name TEXT NOT NULL,
  module TEXT NOT NULL,
  source_dir TEXT NOT NULL,
  description TEXT,
  tags TEXT NOT NULL DEFAULT '[]',
  parameter_schema TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  UNIQUE (project, name)
);
CREATE TABLE run (
  id INTEGER PRIMARY KEY,
  external_id BLOB NOT NULL UNIQUE,
  flow_id INTEGER NOT NULL REFERENCES flow(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  parameters TEXT NOT NULL DEFAULT '{}',
  tags TEXT NOT NULL DEFAULT '[]',
  state_type TEXT,
  state_name TEXT,
  state_message TEXT,
  state_details TEXT NOT NULL DEFAULT '{}',
  state_timestamp INTEGER,
  failure_count INTEGER NOT NULL DEFAULT 0,
  crash_count INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  start_time INTEGER,
  end_time INTEGER,
  total_run_time INTEGER
);
CREATE TABLE run_state (
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES run(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  name TEXT NOT NULL,
  message TEXT,
  details TEXT NOT NULL DEFAULT '{}',
  timestamp INTEGER NOT NULL
);
CREATE TABLE task_run (
  id INTEGER PRIMARY KEY,
  external_id BLOB NOT NULL UNIQUE,
  run_id INTEGER NOT NULL REFERENCES run(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  task_key TEXT NOT NULL,
  dynamic_key TEXT NOT NULL,
  state_type TEXT,
  state_name TEXT,
  state_message TEXT,
  state_details TEXT NOT NULL DEFAULT '{}',
  state_timestamp INTEGER,
  failure_count INTEGER NOT NULL DEFAULT 0,
  crash_count INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  start_time INTEGER,
  end_time INTEGER,
  total_run_time INTEGER,
  UNIQUE (run_id, dynamic_key)
);
CREATE TABLE task_run_state (
  id INTEGER PRIMARY KEY,
  task_run_id INTEGER NOT NULL REFERENCES task_run(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  name TEXT NOT NULL,
  message TEXT,
  details TEXT NOT NULL DEFAULT '{}',
  timestamp INTEGER NOT NULL
);
CREATE TABLE log (
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES run(id) ON DELETE CASCADE,
  task_run_id INTEGER,
  level INTEGER NOT NULL,
  logger TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  message TEXT NOT NULL
);
CREATE INDEX run_flow_start ON run (flow_id, start_time);
CREATE INDEX run_state_start ON run (state_type, start_time);
CREATE INDEX run_flow_id ON run (flow_id, id);
CREATE INDEX run_state_id ON run (state_type, id);
CREATE INDEX run_name ON run (name);
CREATE INDEX run_state_run ON run_state (run_id, id);
CREATE INDEX task_run_state_task ON task_run_state (task_run_id, id);
CREATE INDEX log_run ON log (run_id, id);
)sql";

constexpr SqlText M2 = R"sql(
ALTER TABLE run ADD COLUMN engine_pid INTEGER;
ALTER TABLE run ADD COLUMN engine_id TEXT;
ALTER TABLE run ADD COLUMN exit_code INTEGER;
ALTER TABLE run ADD COLUMN report_seq INTEGER NOT NULL DEFAULT 0;
ALTER TABLE run ADD COLUMN created_by TEXT NOT NULL DEFAULT 'script';
ALTER TABLE flow ADD COLUMN error TEXT;
ALTER TABLE flow ADD COLUMN options TEXT NOT NULL DEFAULT '{}';
CREATE INDEX task_run_state_id ON task_run (state_type, id);
CREATE INDEX log_task_run ON log (task_run_id, id);
)sql";

constexpr SqlText M3 = R"sql(
CREATE TABLE schedule (
  id INTEGER PRIMARY KEY,
  external_id BLOB NOT NULL UNIQUE,
  flow_id INTEGER NOT NULL REFERENCES flow(id) ON DELETE CASCADE,
  spec TEXT NOT NULL,
  catchup TEXT NOT NULL DEFAULT 'skip',
  catchup_max INTEGER NOT NULL DEFAULT 100,
  active INTEGER NOT NULL DEFAULT 1,
  paused_reason TEXT,
  paused_until INTEGER,
  source TEXT NOT NULL DEFAULT 'ui',
  code_key TEXT,
  persist INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX schedule_flow ON schedule (flow_id);
ALTER TABLE run ADD COLUMN schedule_id INTEGER;
ALTER TABLE run ADD COLUMN scheduled_time INTEGER;
ALTER TABLE run ADD COLUMN priority INTEGER NOT NULL DEFAULT 0;
ALTER TABLE run ADD COLUMN parent_run_id INTEGER;
ALTER TABLE run ADD COLUMN attempt INTEGER NOT NULL DEFAULT 0;
ALTER TABLE run ADD COLUMN backfill_id INTEGER;
CREATE INDEX run_schedule ON run (schedule_id, scheduled_time);
CREATE INDEX run_backfill ON run (backfill_id, id);
CREATE TABLE backfill (
  id INTEGER PRIMARY KEY,
  external_id BLOB NOT NULL UNIQUE,
  flow_id INTEGER NOT NULL REFERENCES flow(id) ON DELETE CASCADE,
  parameter TEXT NOT NULL,
  start_value TEXT NOT NULL,
  end_value TEXT NOT NULL,
  interval_secs REAL NOT NULL,
  concurrency INTEGER NOT NULL,
  total INTEGER NOT NULL,
  extra_parameters TEXT NOT NULL DEFAULT '{}',
  cancelled INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
ALTER TABLE task_run ADD COLUMN parents TEXT NOT NULL DEFAULT '[]';
CREATE TABLE kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE event (
  id INTEGER PRIMARY KEY,
  external_id BLOB NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  run_id INTEGER,
  flow_id INTEGER,
  payload TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX event_time ON event (timestamp, id);
CREATE INDEX event_kind ON event (kind, id);
)sql";

constexpr SqlText M4 = R"sql(
ALTER TABLE event ADD COLUMN resource_kind TEXT NOT NULL DEFAULT 'custom';
ALTER TABLE event ADD COLUMN resource_id TEXT NOT NULL DEFAULT '';
ALTER TABLE event ADD COLUMN resource_name TEXT NOT NULL DEFAULT '';
ALTER TABLE event ADD COLUMN related TEXT NOT NULL DEFAULT '[]';
CREATE INDEX event_resource ON event (resource_kind, resource_id, id);
CREATE TABLE rule (
  id INTEGER PRIMARY KEY,
  external_id BLOB NOT NULL UNIQUE,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  source TEXT NOT NULL DEFAULT 'ui',
  module TEXT,
  spec TEXT NOT NULL,
  fire_count INTEGER NOT NULL DEFAULT 0,
  last_fired INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE rule_firing (
  id INTEGER PRIMARY KEY,
  rule_id INTEGER NOT NULL REFERENCES rule(id) ON DELETE CASCADE,
  event_id INTEGER,
  run_id INTEGER,
  timestamp INTEGER NOT NULL,
  outcomes TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX rule_firing_rule ON rule_firing (rule_id, id);
CREATE TABLE artifact (
  id INTEGER PRIMARY KEY,
  external_id BLOB NOT NULL UNIQUE,
  run_id INTEGER NOT NULL REFERENCES run(id) ON DELETE CASCADE,
  task_run_id INTEGER,
  kind TEXT NOT NULL,
  key TEXT,
  data TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX artifact_run ON artifact (run_id, id);
CREATE INDEX artifact_task ON artifact (task_run_id, id);
CREATE UNIQUE INDEX artifact_key ON artifact (run_id, COALESCE(task_run_id, 0), key)
  WHERE key IS NOT NULL;
CREATE TABLE variable (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  tags TEXT NOT NULL DEFAULT '[]',
  secret INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

constexpr SqlText M5 = R"sql(
CREATE INDEX run_flow_state ON run (flow_id, state_type);
)sql";

constexpr SqlText M6 = R"sql(
CREATE TABLE expectation (
  id INTEGER PRIMARY KEY,
  rule_id INTEGER NOT NULL REFERENCES rule(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  run_id INTEGER,
  flow_id INTEGER,
  armed_at INTEGER NOT NULL,
  deadline INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'open'
);
CREATE INDEX expectation_open ON expectation (status, deadline);
CREATE INDEX expectation_rule_key ON expectation (rule_id, key, status);
CREATE INDEX artifact_by_key ON artifact (key, id);
)sql";

constexpr SqlText M7 = R"sql(
ALTER TABLE flow ADD COLUMN flow_group TEXT;
)sql";

constexpr SqlText M8 = R"sql(
CREATE TABLE schedule_skip (
  schedule_id INTEGER NOT NULL REFERENCES schedule(id) ON DELETE CASCADE,
  fire_time INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  created_by TEXT NOT NULL,
  PRIMARY KEY (schedule_id, fire_time)
) WITHOUT ROWID;
)sql";

// Events that name a run but no flow get the run's flow; an event whose run is gone keeps NULL.
constexpr SqlText M9 = R"sql(
UPDATE event SET flow_id = (SELECT flow_id FROM run WHERE run.id = event.run_id)
  WHERE flow_id IS NULL AND run_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS event_flow ON event (flow_id);
)sql";

// task_run is rebuilt to add `pass` and to make it part of the uniqueness. Ids are carried over
// (task_run_state, log and artifact point at them). The guard table's CHECK aborts the whole
// migration when the copy did not take every row.
constexpr SqlText M10 = R"sql(
CREATE TABLE task_run_new (
  id INTEGER PRIMARY KEY,
  external_id BLOB NOT NULL UNIQUE,
  run_id INTEGER NOT NULL REFERENCES run(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  task_key TEXT NOT NULL,
  dynamic_key TEXT NOT NULL,
  pass INTEGER NOT NULL DEFAULT 0,
  state_type TEXT,
  state_name TEXT,
  state_message TEXT,
  state_details TEXT NOT NULL DEFAULT '{}',
  state_timestamp INTEGER,
  failure_count INTEGER NOT NULL DEFAULT 0,
  crash_count INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  start_time INTEGER,
  end_time INTEGER,
  total_run_time INTEGER,
  parents TEXT NOT NULL DEFAULT '[]',
  UNIQUE (run_id, pass, dynamic_key)
);
INSERT INTO task_run_new (id, external_id, run_id, name, task_key, dynamic_key, pass,
                          state_type, state_name, state_message, state_details, state_timestamp,
                          failure_count, crash_count, created_at, start_time, end_time,
                          total_run_time, parents)
  SELECT id, external_id, run_id, name, task_key, dynamic_key, 0,
         state_type, state_name, state_message, state_details, state_timestamp,
         failure_count, crash_count, created_at, start_time, end_time,
         total_run_time, parents
  FROM task_run;
CREATE TABLE task_run_rebuild_guard (copied INTEGER NOT NULL CHECK (copied = 1));
INSERT INTO task_run_rebuild_guard (copied)
  SELECT (SELECT COUNT(*) FROM task_run_new) = (SELECT COUNT(*) FROM task_run);
DROP TABLE task_run_rebuild_guard;
DROP TABLE task_run;
ALTER TABLE task_run_new RENAME TO task_run;
CREATE INDEX task_run_state_id ON task_run (state_type, id);
)sql";

// A schedule fire owns at most one run: later duplicates are unlinked (kept as a record of the
// work that ran) before the unique index is built.
constexpr SqlText M11 = R"sql(
UPDATE run SET schedule_id = NULL
  WHERE schedule_id IS NOT NULL AND scheduled_time IS NOT NULL
    AND id != (SELECT MIN(r2.id) FROM run r2
               WHERE r2.schedule_id = run.schedule_id
                 AND r2.scheduled_time = run.scheduled_time);
DROP INDEX IF EXISTS run_schedule;
CREATE UNIQUE INDEX run_schedule ON run (schedule_id, scheduled_time)
  WHERE schedule_id IS NOT NULL AND scheduled_time IS NOT NULL;
)sql";

constexpr SqlText M12 = R"sql(
ALTER TABLE schedule ADD COLUMN catchup_window INTEGER;
ALTER TABLE schedule ADD COLUMN jitter INTEGER NOT NULL DEFAULT 0;
ALTER TABLE schedule ADD COLUMN start_deadline INTEGER;
)sql";

constexpr SqlText M13 = R"sql(
ALTER TABLE run ADD COLUMN attributes TEXT NOT NULL DEFAULT '{}';
)sql";

constexpr SqlText M14 = R"sql(
ALTER TABLE task_run ADD COLUMN result_ref TEXT;
ALTER TABLE task_run ADD COLUMN input_hash TEXT;
)sql";

constexpr SqlText M15 = R"sql(
ALTER TABLE run ADD COLUMN unique_key TEXT;
CREATE INDEX run_unique_key ON run (unique_key) WHERE unique_key IS NOT NULL;
)sql";

constexpr SqlText M16 = R"sql(
CREATE TABLE task_state (
  run_id INTEGER NOT NULL REFERENCES run(id) ON DELETE CASCADE,
  scope TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (run_id, scope, key)
);
)sql";

constexpr SqlText M17 = R"sql(
CREATE TABLE worker (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  version TEXT NOT NULL,
  cpus INTEGER NOT NULL,
  processors INTEGER NOT NULL,
  labels TEXT NOT NULL DEFAULT '{}',
  shared_paths TEXT NOT NULL DEFAULT '[]',
  meta TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL DEFAULT 'online',
  registered_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL
);
CREATE TABLE worker_flow (
  worker_id INTEGER NOT NULL REFERENCES worker(id) ON DELETE CASCADE,
  flow_id INTEGER NOT NULL,
  module_hash TEXT NOT NULL,
  PRIMARY KEY (worker_id, flow_id)
);
ALTER TABLE run ADD COLUMN host TEXT;
ALTER TABLE run ADD COLUMN processor INTEGER;
ALTER TABLE run ADD COLUMN lease INTEGER NOT NULL DEFAULT 0;
ALTER TABLE run ADD COLUMN source_hash TEXT;
CREATE INDEX run_host_start ON run (host, start_time) WHERE host IS NOT NULL;
)sql";

constexpr SqlText M18 = R"sql(
CREATE INDEX task_run_run_state ON task_run (run_id, state_type);
)sql";

constexpr SqlText M19 = R"sql(
CREATE INDEX event_run_id ON event (run_id, id);
)sql";

constexpr SqlText M20 = R"sql(
CREATE INDEX run_parent_run_id ON run (parent_run_id);
)sql";

constexpr SqlText M21 = R"sql(
CREATE INDEX run_schedule_id ON run (schedule_id);
)sql";

constexpr SqlText M22 = R"sql(
CREATE INDEX run_state_scheduled ON run (state_type, scheduled_time);
)sql";

constexpr SqlText M23 = R"sql(
CREATE TABLE IF NOT EXISTS run_message (
  run_id INTEGER NOT NULL REFERENCES run(id) ON DELETE CASCADE,
  topic TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  ordinal INTEGER PRIMARY KEY AUTOINCREMENT,
  consumed_at INTEGER
);
CREATE INDEX IF NOT EXISTS run_message_run_topic ON run_message (run_id, topic, consumed_at);
)sql";

// Retention reads by age: finished runs by the time they are judged by, per state type (partial:
// only finished runs are ever candidates); log lines by time; the task runs that still hold a
// stored result reference.
constexpr SqlText M24 = R"sql(
CREATE INDEX run_retention ON run (state_type, COALESCE(end_time, state_timestamp, created_at))
  WHERE state_type IN ('Completed', 'Failed', 'Cancelled', 'Crashed');
CREATE INDEX log_time ON log (timestamp);
CREATE INDEX task_run_result_ref ON task_run (run_id) WHERE result_ref IS NOT NULL;
)sql";

// The run list's other orders, over every run and within one flow: by total run time, and by
// start time (the creation time of a run that never started), which also bounds the time windows.
constexpr SqlText M25 = R"sql(
CREATE INDEX run_total_time ON run (total_run_time);
)sql";

constexpr SqlText M26 = R"sql(
CREATE INDEX run_flow_total_time ON run (flow_id, total_run_time);
)sql";

constexpr SqlText M27 = R"sql(
CREATE INDEX run_start_or_created ON run (COALESCE(start_time, created_at));
)sql";

constexpr SqlText M28 = R"sql(
CREATE INDEX run_flow_start_or_created ON run (flow_id, COALESCE(start_time, created_at));
)sql";

// Runs by a state name that is not their state type's own text (a sub-state such as Late or
// Cached, or a caller's name): few rows, so the index costs little to keep. A run named by its
// type's own text is found by the state type's index.
constexpr SqlText M29 = R"sql(
CREATE INDEX run_state_name ON run (state_name) WHERE state_name IS NOT state_type;
)sql";

constexpr SqlText M30 = R"sql(
CREATE INDEX run_flow_state_name ON run (flow_id, state_name) WHERE state_name IS NOT state_type;
)sql";

// A task run carries its run's flow, so that the task runs of one flow are found without reading
// every run of it.
constexpr SqlText M31 = R"sql(
ALTER TABLE task_run ADD COLUMN flow_id INTEGER;
UPDATE task_run SET flow_id = (SELECT r.flow_id FROM run r WHERE r.id = task_run.run_id);
CREATE INDEX task_run_flow_id ON task_run (flow_id, id);
)sql";

// A host's runs by end time, for its timeline: those that ended in a window, and those that have
// not ended.
constexpr SqlText M32 = R"sql(
CREATE INDEX run_host_end ON run (host, end_time) WHERE host IS NOT NULL;
)sql";

// A schedule's runs that are not over (and its crashed ones, which a rerun may follow): few, so
// the index costs little to keep; the continuous loop reads them at every step.
constexpr SqlText M33 = R"sql(
CREATE INDEX run_schedule_open ON run (schedule_id) WHERE state_type NOT IN ('Completed', 'Failed', 'Cancelled');
)sql";

// A schedule's finished runs by end time: its last end is one look-up.
constexpr SqlText M34 = R"sql(
CREATE INDEX run_schedule_end ON run (schedule_id, end_time)
  WHERE schedule_id IS NOT NULL AND end_time IS NOT NULL;
)sql";

// Every run that is not over (one without a state counts as Scheduled), by flow: what a rule's
// cancel_runs may cancel.
constexpr SqlText M35 = R"sql(
CREATE INDEX run_unfinished ON run (flow_id)
  WHERE COALESCE(state_type, 'Scheduled') NOT IN ('Completed', 'Failed', 'Cancelled', 'Crashed');
)sql";

// The top-level parameters of every run by flow, name and value, for the keyed fan-in's look-up
// of the newest run with a value: `exact` 1 with the value's text for a string (unless the
// parameters hold an escaped surrogate, whose decoding may differ), an integer of at most 18
// digits, true, false or null; `exact` 0 and the empty text for any other value, whose runs the
// look-up compares itself. Kept by triggers with the run's insert (since 38, by the insert
// command) and its parameters' change, and gone with the run.
constexpr SqlText M36 = R"sql(
CREATE TABLE run_param (
  flow_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  exact INTEGER NOT NULL,
  value TEXT NOT NULL,
  run_id INTEGER NOT NULL REFERENCES run(id) ON DELETE CASCADE,
  PRIMARY KEY (flow_id, key, exact, value, run_id)
) WITHOUT ROWID;
CREATE INDEX run_param_run ON run_param (run_id);
CREATE TRIGGER run_param_of_new_run AFTER INSERT ON run BEGIN
  INSERT INTO run_param (flow_id, key, exact, value, run_id)
    SELECT DISTINCT NEW.flow_id, j.key,
      CASE WHEN j.type = 'text' AND instr(lower(NEW.parameters), '\ud') = 0 THEN 1
           WHEN j.type = 'integer' AND j.atom BETWEEN -999999999999999999 AND 999999999999999999 THEN 1
           WHEN j.type IN ('true', 'false', 'null') THEN 1 ELSE 0 END,
      CASE WHEN j.type = 'text' AND instr(lower(NEW.parameters), '\ud') = 0 THEN j.atom
           WHEN j.type = 'integer' AND j.atom BETWEEN -999999999999999999 AND 999999999999999999
             THEN CAST(j.atom AS TEXT)
           WHEN j.type IN ('true', 'false', 'null') THEN j.type ELSE '' END,
      NEW.id
    FROM json_each(CASE WHEN json_valid(NEW.parameters) AND json_type(NEW.parameters) = 'object'
                        THEN NEW.parameters ELSE '{}' END) AS j;
END;
CREATE TRIGGER run_param_of_changed_run AFTER UPDATE OF parameters ON run BEGIN
  DELETE FROM run_param WHERE run_id = OLD.id;
  INSERT INTO run_param (flow_id, key, exact, value, run_id)
    SELECT DISTINCT NEW.flow_id, j.key,
      CASE WHEN j.type = 'text' AND instr(lower(NEW.parameters), '\ud') = 0 THEN 1
           WHEN j.type = 'integer' AND j.atom BETWEEN -999999999999999999 AND 999999999999999999 THEN 1
           WHEN j.type IN ('true', 'false', 'null') THEN 1 ELSE 0 END,
      CASE WHEN j.type = 'text' AND instr(lower(NEW.parameters), '\ud') = 0 THEN j.atom
           WHEN j.type = 'integer' AND j.atom BETWEEN -999999999999999999 AND 999999999999999999
             THEN CAST(j.atom AS TEXT)
           WHEN j.type IN ('true', 'false', 'null') THEN j.type ELSE '' END,
      NEW.id
    FROM json_each(CASE WHEN json_valid(NEW.parameters) AND json_type(NEW.parameters) = 'object'
                        THEN NEW.parameters ELSE '{}' END) AS j;
END;
INSERT INTO run_param (flow_id, key, exact, value, run_id)
  SELECT DISTINCT r.flow_id, j.key,
    CASE WHEN j.type = 'text' AND instr(lower(r.parameters), '\ud') = 0 THEN 1
         WHEN j.type = 'integer' AND j.atom BETWEEN -999999999999999999 AND 999999999999999999 THEN 1
         WHEN j.type IN ('true', 'false', 'null') THEN 1 ELSE 0 END,
    CASE WHEN j.type = 'text' AND instr(lower(r.parameters), '\ud') = 0 THEN j.atom
         WHEN j.type = 'integer' AND j.atom BETWEEN -999999999999999999 AND 999999999999999999
           THEN CAST(j.atom AS TEXT)
         WHEN j.type IN ('true', 'false', 'null') THEN j.type ELSE '' END,
    r.id
  FROM run r, json_each(CASE WHEN json_valid(r.parameters) AND json_type(r.parameters) = 'object'
                             THEN r.parameters ELSE '{}' END) AS j;
)sql";

// Runs by start time, and those that never started by creation time: where a time window's runs
// lie in ids, read from the index alone.
constexpr SqlText M37 = R"sql(
CREATE INDEX run_start_created ON run (start_time, created_at);
)sql";

// A new run's parameters enter the parameter index from the run's insert command itself: a
// trigger on the insert made SQLite keep a statement journal for every run created, which a
// command creating many runs paid for with the square of their number. The trigger on a change
// of the parameters stays.
constexpr SqlText M38 = R"sql(
DROP TRIGGER run_param_of_new_run;
)sql";

// A task run's replays: the later attempts (passes) of its own run that handed back its result
// instead of running it, counted on its row instead of a row of their own each, and the last such
// pass, whose task runs it is among.
constexpr SqlText M39 = R"sql(
ALTER TABLE task_run ADD COLUMN replays INTEGER NOT NULL DEFAULT 0;
ALTER TABLE task_run ADD COLUMN replayed_pass INTEGER;
)sql";

// The writes of a run at the cost they had before the long history's indexes, with the same reads
// served:
// - The partial indexes over state types name each type in its own comparison: a list of more
//   than two constants (IN, NOT IN) is built into a temporary table at each run of a statement
//   that evaluates it, and every insert and every move of a run evaluated three of them.
// - The schedule's open runs are those of runs that have a schedule: the others never enter.
// - The runs that are not over (what a rule's cancel_runs may cancel) are found by state type,
//   within a flow or over all, in the indexes every move keeps already: their own index was
//   entered by every run at its creation and left at its end.
// - One index by start (or creation) time serves the orders, the time windows and their extent
//   (it holds the id and both times, so the extent is read from it alone); within a flow the same,
//   which also gives a flow's last start. The index by start time alone, within a flow or a state
//   type, served nothing else, and each was rewritten at the start and (the state type) the end.
constexpr SqlText M40 = R"sql(
DROP INDEX run_retention;
CREATE INDEX run_retention ON run (state_type, COALESCE(end_time, state_timestamp, created_at))
  WHERE (state_type = 'Completed' OR state_type = 'Failed' OR state_type = 'Cancelled' OR state_type = 'Crashed');
DROP INDEX run_schedule_open;
CREATE INDEX run_schedule_open ON run (schedule_id)
  WHERE schedule_id IS NOT NULL AND state_type <> 'Completed' AND state_type <> 'Failed' AND state_type <> 'Cancelled';
DROP INDEX run_unfinished;
DROP INDEX run_start_created;
DROP INDEX run_start_or_created;
CREATE INDEX run_start_or_created ON run (COALESCE(start_time, created_at), id, start_time, created_at);
DROP INDEX run_flow_start_or_created;
DROP INDEX run_flow_start;
CREATE INDEX run_flow_start_or_created ON run (flow_id, COALESCE(start_time, created_at), id, start_time, created_at);
DROP INDEX run_state_start;
)sql";

// A run that has had its rerun (a crash rerun, a retry) is marked so, and stays marked when the
// rerun is deleted: a crash gets one rerun, whatever becomes of it.
constexpr SqlText M41 = R"sql(
ALTER TABLE run ADD COLUMN rerun_made_at INTEGER;
)sql";

// The parameter index holds only the names that a read can ask for: the key of a keyed "after"
// (the fan-in's look-up of the newest run with a value, for the upstream flows and the dependent
// itself). Every run wrote a row for each of its parameters, also the runs of a backfill that no
// look-up ever reads; a name enters run_param_key when a flow naming it as its key is stored, and
// the runs before then get their rows at that moment. Existing homes keep the names that appear
// as a text anywhere in a flow's options (more than the keys, never fewer) and drop the rest.
constexpr SqlText M42 = R"sql(
CREATE TABLE run_param_key (key TEXT PRIMARY KEY) WITHOUT ROWID;
INSERT OR IGNORE INTO run_param_key (key)
  SELECT DISTINCT j.atom FROM flow f, json_tree(CASE WHEN json_valid(f.options) THEN f.options ELSE '{}' END) AS j
  WHERE j.type = 'text';
DELETE FROM run_param WHERE NOT EXISTS (SELECT 1 FROM run_param_key k WHERE k.key = run_param.key);
DROP TRIGGER run_param_of_changed_run;
CREATE TRIGGER run_param_of_changed_run AFTER UPDATE OF parameters ON run BEGIN
  DELETE FROM run_param WHERE run_id = OLD.id;
  INSERT INTO run_param (flow_id, key, exact, value, run_id)
    SELECT DISTINCT NEW.flow_id, j.key,
      CASE WHEN j.type = 'text' AND instr(lower(NEW.parameters), '\ud') = 0 THEN 1
           WHEN j.type = 'integer' AND j.atom BETWEEN -999999999999999999 AND 999999999999999999 THEN 1
           WHEN j.type = 'true' OR j.type = 'false' OR j.type = 'null' THEN 1 ELSE 0 END,
      CASE WHEN j.type = 'text' AND instr(lower(NEW.parameters), '\ud') = 0 THEN j.atom
           WHEN j.type = 'integer' AND j.atom BETWEEN -999999999999999999 AND 999999999999999999
             THEN CAST(j.atom AS TEXT)
           WHEN j.type = 'true' OR j.type = 'false' OR j.type = 'null' THEN j.type ELSE '' END,
      NEW.id
    FROM json_each(CASE WHEN json_valid(NEW.parameters) AND json_type(NEW.parameters) = 'object'
                        THEN NEW.parameters ELSE '{}' END) AS j
    WHERE EXISTS (SELECT 1 FROM run_param_key k WHERE k.key = j.key);
END;
)sql";

// A run's moves rewrite fewer index entries, with the same reads served:
// - The queue's index holds the runs that wait (Scheduled) by their scheduled time: a run leaves it
//   when it is handed on and the later moves do not touch it. It held every run by its state type.
// - One duration index, by flow, holds the runs that have a duration: a run enters it once, at its
//   end. A duration lands anywhere in such an index, so each end wrote a page of its own there, and
//   the index over all flows a second one: a list by duration over every flow merges the flows'
//   parts instead. The runs without a duration (every run not over, a run ended before it started)
//   are found by their state type, and those that ended without one by their own small index,
//   entered once at the end. Every run sat in both duration indexes with no duration until its
//   end, which rewrote those entries.
constexpr SqlText M43 = R"sql(
DROP INDEX run_state_scheduled;
CREATE INDEX run_scheduled_time ON run (scheduled_time) WHERE state_type = 'Scheduled';
DROP INDEX run_total_time;
DROP INDEX run_flow_total_time;
CREATE INDEX run_flow_total_time ON run (flow_id, total_run_time) WHERE total_run_time IS NOT NULL;
CREATE INDEX run_untimed_end ON run (id)
  WHERE total_run_time IS NULL AND state_type <> 'Scheduled' AND state_type <> 'Pending'
    AND state_type <> 'Running' AND state_type <> 'Paused' AND state_type <> 'Cancelling';
CREATE INDEX run_flow_untimed_end ON run (flow_id, id)
  WHERE total_run_time IS NULL AND state_type <> 'Scheduled' AND state_type <> 'Pending'
    AND state_type <> 'Running' AND state_type <> 'Paused' AND state_type <> 'Cancelling';
)sql";

}  // namespace

const std::array<SqlText, SCHEMA_VERSION> MIGRATIONS{M1,  M2,  M3,  M4,  M5,  M6,  M7,  M8,
                                                     M9,  M10, M11, M12, M13, M14, M15, M16,
                                                     M17, M18, M19, M20, M21, M22, M23, M24,
                                                     M25, M26, M27, M28, M29, M30, M31, M32,
                                                     M33, M34, M35, M36, M37, M38, M39, M40, M41,
                                                     M42, M43};

}  // namespace tolvane_store::schema
