#!/usr/bin/env bash
# The search pages against the reading page, in one run on the generated
# board of bench/reading_bench.sh (100,000 messages in 20 conferences):
# a subject search over all conferences for a rare text (20 subjects), and
# a body search of one conference (5,000 messages) for a text only its last
# body holds.
# Prints the server's CPU per page of each and its ratio to the reading
# page's measured in the same round, and the medians of the rounds.
#
#   bench/search_bench.sh
#
# Environment: as bench/reading_bench.sh (PXSERVER, BENCH_CPU,
# BENCH_DURATION, BENCH_PERF ...); BENCH_PAGES and BENCH_ROUNDS are set here,
# BENCH_SEARCH_ROUNDS sets the rounds. BENCH_MESSAGES
# sets the board's size (its conferences grow, their number stays); the
# texts follow it, so that the answers stay the same size: the subject
# text is each conference's last topic's, the body text conference 1's last
# message's.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The three pages in turns, BENCH_SEARCH_ROUNDS times (default 3), so that a
# slow spell of a shared machine falls on both sides of each round's ratios;
# the median of the rounds is the figure.
search_rounds=${BENCH_SEARCH_ROUNDS:-3}
pages=$(for _ in $(seq 1 "$search_rounds"); do printf 'reading subject body '; done)
out=$(BENCH_ROUNDS=1 BENCH_PAGES="$pages" bash "$src/bench/reading_bench.sh")
echo "$out"
echo
awk '$2 ~ /^[0-9.]+$/ && ($1 == "reading" || $1 == "subject" || $1 == "body") {cpu[$1, ++n[$1]] = $5}
     function median(a, k,    i, j, t) {
         for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
         return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
     }
     END {
         k = n["reading"]
         if (k < 1 || n["subject"] != k || n["body"] != k) { print "Not every page was measured in every round"; exit 1 }
         for (i = 1; i <= k; i++) {
             printf "round %d: reading page %.3f ms, subject search %.3f ms = %.1fx, body search %.3f ms = %.1fx\n", i,
                 cpu["reading", i], cpu["subject", i], cpu["subject", i] / cpu["reading", i], cpu["body", i], cpu["body", i] / cpu["reading", i]
             rs[i] = cpu["subject", i] / cpu["reading", i]; rb[i] = cpu["body", i] / cpu["reading", i]; ref[i] = cpu["reading", i]
         }
         printf "reading page: %.3f ms CPU (median of %d rounds)\n", median(ref, k), k
         printf "subject search: median %.1fx the reading page (goal <= 3x)\n", median(rs, k)
         printf "body search:    median %.1fx the reading page (goal <= 10x)\n", median(rb, k)
     }' <<<"$out"
