#!/bin/sh
# Runs a job where its out/ is a plain file, so that it cannot write its
# files: it must end with exit status 1 and a message starting with $2 on
# standard error (not abort).
#   sh error_exit_test.sh <job> <message prefix>
job=$1
prefix=$2
dir=$(mktemp -d) || exit 2
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 2
: > out
"$job" > stdout 2> stderr
rc=$?
cat stderr
if [ "$rc" -ne 1 ]; then
  echo "error_exit_test: $job ended with status $rc, not 1" >&2
  exit 1
fi
case "$(head -n 1 stderr)" in
  "$prefix"*) exit 0 ;;
esac
echo "error_exit_test: the first line on standard error does not start with \"$prefix\"" >&2
exit 1
