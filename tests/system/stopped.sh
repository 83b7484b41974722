#!/bin/bash
# ExecStopPost of the system test's units: keeps how the unit's main process ended (systemd
# forgets a unit that ended well) and its cgroup's and parent's memory.events (gone with the
# cgroup) in /run/systest/UNIT.*.
#
# usage: stopped.sh UNIT
cgroup=/sys/fs/cgroup$(cut -d: -f3 /proc/self/cgroup)
echo "$SERVICE_RESULT $EXIT_CODE/$EXIT_STATUS" >"/run/systest/$1.status"
cat "$cgroup/memory.events" >"/run/systest/$1.events"
cat "$cgroup/../memory.events" >"/run/systest/$1.parent-events"
