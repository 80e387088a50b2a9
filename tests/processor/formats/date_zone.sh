#!/usr/bin/env bash
# Runs the platform date tests with the machine's zone pinned.
#   date_zone.sh <test program> <TZ name> <expected bias in minutes>
set -u
export TZ=$2
export WZT_EXPECT_BIAS=$3
exec "$WZT_WINE" "$1" --gtest_filter='DateCalendar.Platform*:DateFormatWin.Platform*'
