-- Tables for the partial results of kelvane-cli, on every server of the cluster: the local table
-- that each shard holds, and a Distributed table over all shards that the queries read. The cluster
-- is the one named "kelvane" under <remote_servers> in the servers' configuration; use your own
-- cluster's name in the two Distributed definitions. Run on each server:
--   clickhouse-client --multiquery < tables.sql
-- Only SQL that ClickHouse 18.16 (Debian 12) and current releases both accept.

CREATE DATABASE IF NOT EXISTS kelvane;

-- scan-log --emit pairs: one row per distinct entry of a scan. part is the log's number among those
-- merged (--part), seq the order in which the scan first met the entry; (part, seq) orders every
-- entry of every log as one scan of the logs one after another would have met them.
CREATE TABLE IF NOT EXISTS kelvane.pairs
(
    part UInt32,
    seq UInt64,
    address String,
    browser String
)
ENGINE = MergeTree
ORDER BY (part, seq);

-- watch --emit counts: suspect datagrams per source address, each row those counted in one block
-- that ended at time (ISO 8601, UTC).
CREATE TABLE IF NOT EXISTS kelvane.counts
(
    time String,
    address String,
    suspects UInt64
)
ENGINE = MergeTree
ORDER BY (address, time);

-- Rows inserted here go to a shard at random; loading each server's partials into its own local
-- table works as well, since the queries add up all shards.
CREATE TABLE IF NOT EXISTS kelvane.pairs_all AS kelvane.pairs
ENGINE = Distributed(kelvane, kelvane, pairs, rand());

CREATE TABLE IF NOT EXISTS kelvane.counts_all AS kelvane.counts
ENGINE = Distributed(kelvane, kelvane, counts, rand());
