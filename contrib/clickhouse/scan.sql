-- The result lines of one scan-log over every log loaded, "ADDRESS - COUNT", in scan-log's order,
-- byte for byte what kelvane-cli merge prints for the same partials in the order of their parts.
-- Set the limit (the least number of different browsers) in the first line.
--   clickhouse-client --multiquery < scan.sql
--
-- Entries that differ only in the letter case of ASCII letters are one entry, the first met (least
-- part, then seq) being the one that stays; its address (letter case counting) is the one counted.
-- The lines are in the order of each address's least entry under the scan's collation: bytes other
-- than digits and letters first, then digits, then letters with case ignored, then bytes 128 to
-- 255. sort_key writes each byte as three characters (its class, then its hex code, letters lower
-- cased) so that plain byte order of the keys is that order.
WITH 1 AS lim
SELECT concat(first_address, ' - ', toString(browsers))
FROM
(
    SELECT first_address, count() AS browsers, min(sort_key) AS first_key
    FROM
    (
        SELECT
            argMin(address, part * 4294967296 + seq) AS first_address,
            argMin(concat(address, '=', browser), part * 4294967296 + seq) AS first_entry,
            replaceAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(
                hex(lower(first_entry)), '(..)', ' \\1'), ' (3[0-9])', '2\\1'), ' (6[1-9A-F]|7[0-9A])', '3\\1'),
                ' ([89A-F][0-9A-F])', '4\\1'), ' ', '1') AS sort_key
        FROM kelvane.pairs_all
        GROUP BY lower(concat(address, '=', browser))
    )
    GROUP BY first_address
)
WHERE browsers >= lim
ORDER BY first_key
FORMAT TSVRaw
