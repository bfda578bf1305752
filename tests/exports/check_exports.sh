#!/usr/bin/env bash
# Compares the dynamic symbols that libzelcast.so defines with the names we
# promise (every *.txt in the given folder, one name a line, # for comments).
set -euo pipefail
lib=$1
dir=$2
NM=${NM:-nm}
promised=$(cat "$dir"/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
# Defined text/data symbols; the toolchain's own markers are not ours.
actual=$("$NM" -D --defined-only "$lib" | awk '{print $NF}' \
  | grep -v -E '^(_init|_fini|_edata|_end|__bss_start|_ITM_.*|__gmon_start__)$' | sort -u)
missing=$(comm -23 <(echo "$promised") <(echo "$actual"))
extra=$(comm -13 <(echo "$promised") <(echo "$actual"))
status=0
if [ -n "$missing" ]; then echo "promised but not exported:"; echo "$missing"; status=1; fi
if [ -n "$extra" ]; then echo "exported but not promised:"; echo "$extra"; status=1; fi
[ $status -eq 0 ] && echo "exports match: $(echo "$promised" | wc -l) names"
exit $status
