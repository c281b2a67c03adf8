#!/usr/bin/env bash
# The search pages against the reading page, in one run on the generated
# board of bench/reading_bench.sh (100,000 messages in 20 conferences):
# a subject search over all conferences for a rare text (20 subjects), and
# a body search of one conference (5,000 messages) for a text only its last
# body holds.
# Prints the server's CPU per page of each and its ratio to the reading
# page's.
#
#   bench/search_bench.sh
#
# Environment: as bench/reading_bench.sh (PXSERVER, BENCH_CPU,
# BENCH_DURATION, BENCH_PERF ...); BENCH_PAGES is set here. BENCH_MESSAGES
# sets the board's size (its conferences grow, their number stays); the
# texts follow it, so that the answers stay the same size: the subject
# text is each conference's last topic's, the body text conference 1's last
# message's.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(BENCH_PAGES="reading subject body" bash "$src/bench/reading_bench.sh")
echo "$out"
echo
awk '$2 ~ /^[0-9.]+$/ && $1 == "reading" {ref = $5} $2 ~ /^[0-9.]+$/ && ($1 == "subject" || $1 == "body") {cpu[$1] = $5}
     END {
         if (ref <= 0) { print "No reading figure"; exit 1 }
         printf "reading page: %.3f ms CPU\n", ref
         printf "subject search: %.3f ms CPU = %.1fx the reading page (goal <= 3x)\n", cpu["subject"], cpu["subject"] / ref
         printf "body search:    %.3f ms CPU = %.1fx the reading page (goal <= 10x)\n", cpu["body"], cpu["body"] / ref
     }' <<<"$out"
