// The views that turn two consecutive snapshots of one host and one boot into
// what happened between them, in the SQL both engines take: CREATE is the
// statement's start ("CREATE VIEW", or PostgreSQL's "CREATE OR REPLACE
// VIEW"), F what makes an integer a floating-point number before it is
// divided (" * 1.0" in SQLite, "::double precision" in PostgreSQL), so that
// each engine divides as the other does.
//
// A snapshot's previous one is the snapshot of the same host and boot read
// last before it on the boot's own clock (host_stats.uptime_ns): never the
// order of loading or of the capture's wall clock, so snapshots loaded out of
// order, twice, or from two collectors at once pair as they were taken.
#pragma once

// Expands to four view definitions, of which snapshot_pairs must come first because the other
// three join it and subtract the earlier snapshot's counters from the later's. Its strict uptime
// comparison keeps seconds above zero, so dividing by it is safe from zero, and a boot's first
// snapshot yields no row. Inner joins drop whatever lacks a counterpart in the earlier snapshot;
// processes must also match on start_ticks, so a reused pid is not subtracted from its
// predecessor. Process and unit percentages are relative to one CPU: 2500000 us over 5 seconds
// gives 250 / 5 = 50, whereas host_usage divides by all ticks elapsed.
#define VUMO_INTERVAL_VIEWS(CREATE, F)                                                                                 \
    CREATE " snapshot_pairs AS\n"                                                                                       \
    "  SELECT h.host, h.boot_id, h.snapshot, o.snapshot AS previous,\n"                                                 \
    "    (h.uptime_ns - o.uptime_ns)" F " / 1000000000 AS seconds\n"                                                    \
    "  FROM host_stats h JOIN host_stats o ON o.snapshot =\n"                                                           \
    "    (SELECT q.snapshot FROM host_stats q WHERE q.host = h.host AND q.boot_id = h.boot_id\n"                        \
    "       AND q.uptime_ns < h.uptime_ns ORDER BY q.uptime_ns DESC, q.snapshot DESC LIMIT 1);\n"                       \
    CREATE " usage AS\n"                                                                                                \
    "  SELECT i.host, i.snapshot, i.previous, i.seconds, n.pid, p.identity, p.program, p.\"user\", p.unit,\n"          \
    "    p.container,\n"                                                                                                \
    "    ((n.user_ticks + n.system_ticks) - (o.user_ticks + o.system_ticks))" F " / h.ticks_per_second AS cpu_seconds,\n" \
    "    ((n.user_ticks + n.system_ticks) - (o.user_ticks + o.system_ticks))" F " * 100 / h.ticks_per_second\n"         \
    "      / i.seconds AS cpu_percent,\n"                                                                               \
    "    n.read_bytes - o.read_bytes AS read_bytes, n.write_bytes - o.write_bytes AS write_bytes,\n"                    \
    "    n.major_faults - o.major_faults AS major_faults, p.rss - q.rss AS rss_change\n"                                \
    "  FROM snapshot_pairs i\n"                                                                                         \
    "  JOIN host_stats h ON h.snapshot = i.snapshot\n"                                                                  \
    "  JOIN process_stats n ON n.snapshot = i.snapshot\n"                                                               \
    "  JOIN processes p ON p.snapshot = n.snapshot AND p.pid = n.pid\n"                                                 \
    "  JOIN processes q ON q.snapshot = i.previous AND q.pid = n.pid AND q.start_ticks = p.start_ticks\n"               \
    "    AND (q.identity IS NULL OR p.identity IS NULL OR q.identity = p.identity)\n"                                   \
    "  JOIN process_stats o ON o.snapshot = i.previous AND o.pid = n.pid;\n"                                            \
    CREATE " host_usage AS\n"                                                                                           \
    "  SELECT d.host, d.snapshot, d.previous, d.seconds,\n"                                                             \
    "    CASE WHEN d.total > 0 THEN (d.total - d.idle - d.iowait)" F " * 100 / d.total END AS busy_percent,\n"          \
    "    CASE WHEN d.total > 0 THEN d.usr" F " * 100 / d.total END AS user_percent,\n"                                  \
    "    CASE WHEN d.total > 0 THEN d.sys" F " * 100 / d.total END AS system_percent,\n"                                \
    "    CASE WHEN d.total > 0 THEN d.iowait" F " * 100 / d.total END AS iowait_percent,\n"                             \
    "    CASE WHEN d.total > 0 THEN d.steal" F " * 100 / d.total END AS steal_percent,\n"                               \
    "    d.mem_total - d.mem_available AS memory_used, d.mem_available AS memory_available,\n"                          \
    "    d.swap_in_pages, d.swap_out_pages, d.context_switches, d.forks,\n"                                             \
    "    d.cpu_pressure" F " / 10000 / d.seconds AS cpu_pressure_percent,\n"                                            \
    "    d.memory_pressure" F " / 10000 / d.seconds AS memory_pressure_percent,\n"                                      \
    "    d.io_pressure" F " / 10000 / d.seconds AS io_pressure_percent,\n"                                              \
    "    (SELECT sum(n.read_bytes - o.read_bytes) FROM disk_stats n JOIN disk_stats o\n"                                \
    "       ON o.snapshot = d.previous AND o.device = n.device WHERE n.snapshot = d.snapshot) AS disk_read_bytes,\n"    \
    "    (SELECT sum(n.write_bytes - o.write_bytes) FROM disk_stats n JOIN disk_stats o\n"                              \
    "       ON o.snapshot = d.previous AND o.device = n.device WHERE n.snapshot = d.snapshot) AS disk_write_bytes,\n"   \
    "    (SELECT sum(n.rx_bytes - o.rx_bytes) FROM net_stats n JOIN net_stats o ON o.snapshot = d.previous\n"           \
    "       AND o.net_ns = n.net_ns AND o.interface = n.interface\n"                                                    \
    "       WHERE n.snapshot = d.snapshot AND n.interface <> 'lo') AS net_rx_bytes,\n"                                  \
    "    (SELECT sum(n.tx_bytes - o.tx_bytes) FROM net_stats n JOIN net_stats o ON o.snapshot = d.previous\n"           \
    "       AND o.net_ns = n.net_ns AND o.interface = n.interface\n"                                                    \
    "       WHERE n.snapshot = d.snapshot AND n.interface <> 'lo') AS net_tx_bytes\n"                                   \
    "  FROM (SELECT i.host, i.snapshot, i.previous, i.seconds,\n"                                                       \
    "      (h.user_ticks + h.nice_ticks + h.system_ticks + h.idle_ticks + h.iowait_ticks + h.irq_ticks\n"               \
    "        + h.softirq_ticks + h.steal_ticks) - (o.user_ticks + o.nice_ticks + o.system_ticks + o.idle_ticks\n"       \
    "        + o.iowait_ticks + o.irq_ticks + o.softirq_ticks + o.steal_ticks) AS total,\n"                             \
    "      h.idle_ticks - o.idle_ticks AS idle, h.iowait_ticks - o.iowait_ticks AS iowait,\n"                           \
    "      (h.user_ticks + h.nice_ticks) - (o.user_ticks + o.nice_ticks) AS usr,\n"                                     \
    "      (h.system_ticks + h.irq_ticks + h.softirq_ticks) - (o.system_ticks + o.irq_ticks + o.softirq_ticks) AS sys,\n" \
    "      h.steal_ticks - o.steal_ticks AS steal, h.mem_total, h.mem_available,\n"                                     \
    "      h.swap_in_pages - o.swap_in_pages AS swap_in_pages, h.swap_out_pages - o.swap_out_pages AS swap_out_pages,\n" \
    "      h.context_switches - o.context_switches AS context_switches, h.forks - o.forks AS forks,\n"                  \
    "      h.cpu_some_us - o.cpu_some_us AS cpu_pressure, h.memory_some_us - o.memory_some_us AS memory_pressure,\n"    \
    "      h.io_some_us - o.io_some_us AS io_pressure\n"                                                                \
    "    FROM snapshot_pairs i JOIN host_stats h ON h.snapshot = i.snapshot\n"                                         \
    "    JOIN host_stats o ON o.snapshot = i.previous) d;\n"                                                            \
    CREATE " unit_usage AS\n"                                                                                           \
    "  SELECT i.host, i.snapshot, i.previous, i.seconds, n.cgroup, n.unit, n.container,\n"                              \
    "    (n.cpu_us - o.cpu_us)" F " / 1000000 AS cpu_seconds,\n"                                                       \
    "    (n.cpu_us - o.cpu_us)" F " / 10000 / i.seconds AS cpu_percent,\n"                                              \
    "    n.memory, n.memory - o.memory AS memory_change,\n"                                                             \
    "    n.io_read_bytes - o.io_read_bytes AS read_bytes, n.io_write_bytes - o.io_write_bytes AS write_bytes\n"         \
    "  FROM snapshot_pairs i JOIN cgroup_stats n ON n.snapshot = i.snapshot\n"                                         \
    "  JOIN cgroup_stats o ON o.snapshot = i.previous AND o.cgroup = n.cgroup;\n"
