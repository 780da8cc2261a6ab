"""Independent reference for recurrence expansion, computed with python-dateutil.

Reads a JSON list of cases on stdin; each case has dtstart ("YYYYMMDDTHHMMSS"), tz (IANA name),
rrule (text), exdates and rdates (lists of "YYYYMMDDTHHMMSS" local times in tz), duration_ms and
the window [start_ms, end_ms). Writes, per case, {"starts": [...], "dtstart_matches": bool}: the
start instants (UTC ms) that fall into the window, as the calendar reader defines it.
"""
import json
import sys
from datetime import datetime, timedelta, timezone

from dateutil import rrule, tz


def local(text, zone):
    return datetime.strptime(text, "%Y%m%dT%H%M%S").replace(tzinfo=zone)


def ms(dt):
    return int(dt.astimezone(timezone.utc).timestamp() * 1000)


out = []
for case in json.load(sys.stdin):
    zone = tz.gettz(case["tz"])
    start = local(case["dtstart"], zone)
    rules = rrule.rrulestr("RRULE:" + case["rrule"], dtstart=start, forceset=True)
    for x in case.get("exdates", []):
        rules.exdate(local(x, zone))
    for r in case.get("rdates", []):
        rules.rdate(local(r, zone))
    w0, w1 = case["window"]
    dur = case["duration_ms"]
    lo = datetime.fromtimestamp((w0 - dur) / 1000 - 86400, tz=timezone.utc).astimezone(zone)
    hi = datetime.fromtimestamp(w1 / 1000 + 86400, tz=timezone.utc).astimezone(zone)
    starts = sorted({ms(d) for d in rules.between(lo, hi, inc=True)})
    starts = [s for s in starts if s < w1 and max(s + dur, s + 1) > w0]
    plain = rrule.rrulestr(case["rrule"], dtstart=start)
    out.append({"starts": starts, "dtstart_matches": next(iter(plain), None) == start})
json.dump(out, sys.stdout)
