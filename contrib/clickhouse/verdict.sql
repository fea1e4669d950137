-- The addresses that the last review of one watch over every capture loaded lists: more suspect
-- datagrams than the bad-TTL limit, and at least 2, once at least 3 have been counted in all; in
-- ascending order of the address text. What kelvane-cli merge prints for the same partials.
-- Set the limit in the first line.
--   clickhouse-client --multiquery < verdict.sql
WITH 10 AS lim
SELECT address
FROM
(
    SELECT address, sum(suspects) AS n
    FROM kelvane.counts_all
    GROUP BY address
)
WHERE n > lim AND n >= 2 AND (SELECT sum(suspects) FROM kelvane.counts_all) >= 3
ORDER BY address
FORMAT TSVRaw
