#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/<target>/corpus/) from the tests.

The seeds are the string literals of the C++ tests (tests/cpp/**) that look like the input of a
target: JSON texts, templates, cron and recurrence texts, dates, TOML files, raw HTTP requests.
The HTTP target also takes the requests that the OpenAPI sample tests send, from the samples file
they write:

    TOLVANE_OPENAPI_OUT=$PWD/build/openapi-samples.json build/test_server --gtest_filter='OpenApiSamples*'
    tests/fuzz/seeds.py --openapi-samples build/openapi-samples.json

Each seed is named by the SHA-1 of its bytes, as libFuzzer names what it finds. Running the
script again replaces the corpora with what the tests hold then.
"""
import argparse
import glob
import hashlib
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAX_SEEDS = 200

sys.path.insert(0, os.path.join(ROOT, 'tests'))
from cpp_source import literal_values  # noqa: E402  (the tests' one reader of C++ text)


def test_literals(patterns):
    found = []
    for pattern in patterns:
        for path in sorted(glob.glob(os.path.join(ROOT, 'tests', 'cpp', pattern), recursive=True)):
            with open(path, encoding='utf-8', errors='surrogateescape') as f:
                found.extend(literal_values(f.read()))
    return found


def is_json(b, kinds='{['):
    s = b.strip()
    if not s or chr(s[0]) not in kinds:
        return False
    try:
        json.loads(s)
        return True
    except ValueError:
        return False


def has_any(b, words):
    return any(w in b for w in words)


CRON_RE = re.compile(rb'^\s*(@[a-z]+|(?=.*[0-9*?])[0-9A-Za-z*?/,#LW-]+(\s+[0-9A-Za-z*?/,#LW-]+){4,6})\s*$')
DATE_RE = re.compile(rb'^\s*[+-]?\d{4,}-\d\d(-\d\d)?([Tt ][0-9:.]+)?([Zz]|[+-]\d\d:?\d\d)?\s*$')
ZONE_RE = re.compile(rb'^([A-Z][A-Za-z_+-]+(/[A-Za-z0-9_+-]+)+|UTC|GMT|Etc/.*)$')
HTTP_RE = re.compile(rb'^(GET|HEAD|POST|PUT|PATCH|DELETE|OPTIONS) [^ ]+ HTTP/1\.[01]\r\n')

# Each target: the test files to read and the literals that are its inputs.
TARGETS = {
    'json': (['core/json_*_test.cpp', 'core/model_*_test.cpp'], lambda b: is_json(b, '{["tfn-0123456789')),
    'records': (['core/model_*_test.cpp', 'core/rule_records_test.cpp', 'core/schedule_json_test.cpp',
                 'store/filter_test.cpp', 'store/report*_test.cpp', 'server/config_test.cpp',
                 'server/workers/*.cpp', 'server/backfill/*.cpp', 'server/api/schedules_api_test.cpp'],
                lambda b: is_json(b) or (b'=' in b and b'&' in b and b'\n' not in b)),
    'template': (['rules/template_*_test.cpp', 'rules/rule_render_test.cpp', 'rules/presets_test.cpp',
                  'server/rules/*.cpp'], lambda b: has_any(b, [b'{{', b'{%', b'{#'])),
    'rules': (['core/rule_records_test.cpp', 'rules/*.cpp', 'server/rules/*.cpp', 'server/api/*rules*.cpp'],
              lambda b: is_json(b, '{') and has_any(b, [b'"when"', b'"do"', b'"events"', b'"states"'])),
    'events': (['core/events_test.cpp', 'core/unique_test.cpp', 'core/state_test.cpp'],
               lambda b: 0 < len(b.strip()) and b'\n' not in b),
    'cron': (['core/schedule_*_test.cpp', 'server/api/schedule*_test.cpp', 'server/schedule/*.cpp'],
             lambda b: bool(CRON_RE.match(b))),
    'rrule': (['core/schedule_*_test.cpp', 'server/api/schedule*_test.cpp', 'server/schedule/*.cpp'],
              lambda b: has_any(b, [b'RRULE', b'DTSTART', b'RDATE', b'EXDATE', b'EXRULE']) and not is_json(b)),
    'schedule': (['core/schedule_*_test.cpp', 'server/api/schedule*_test.cpp', 'server/schedule/*.cpp'],
                 lambda b: is_json(b) and b'kind' in b),
    'time': (['core/schedule_*_test.cpp', 'server/backfill/*.cpp', 'server/mcp/*.cpp', 'server/api/backfills*.cpp'],
             lambda b: bool(DATE_RE.match(b) or ZONE_RE.match(b))),
    'toml': (['server/settings/*.cpp', 'server/config_test.cpp', 'server/api/settings_api_test.cpp',
              'server/startup_test.cpp'], lambda b: b'=' in b and (b'\n' in b or b'[' in b) and not is_json(b)),
    'http': (['server/http/*.cpp', 'server/**/*.cpp'], lambda b: bool(HTTP_RE.match(b))),
}


# Per target, the starts of the tests' literals that show faults not mended yet (a render that
# takes seconds, a fire time that depends on when one asks): they would fail the replay or time
# out as seeds. Their inputs wait in <target>/pending/; they join the corpus once the fault is
# mended. None at present.
OPEN_FAULTS = {}


def http_from_samples(path):
    with open(path, encoding='utf-8') as f:
        samples = json.load(f)['samples']
    out = []
    for s in samples:
        body = json.dumps(s['request'], separators=(',', ':')).encode() if 'request' in s else b''
        head = f"{s['method']} {s['target']} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        if body:
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        out.append(head.encode() + b'\r\n' + body)
    return out


def write_corpus(target, seeds):
    corpus = os.path.join(ROOT, 'tests', 'fuzz', target, 'corpus')
    os.makedirs(corpus, exist_ok=True)
    for old in os.listdir(corpus):
        os.remove(os.path.join(corpus, old))
    unique = sorted(set(s for s in seeds if 0 < len(s) <= 16384))[:MAX_SEEDS]
    for s in unique:
        with open(os.path.join(corpus, hashlib.sha1(s).hexdigest()), 'wb') as f:
            f.write(s)
    return len(unique)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--openapi-samples', help='the samples file of the OpenApiSamples tests (HTTP seeds)')
    ap.add_argument('targets', nargs='*', help='the targets to write (all by default)')
    args = ap.parse_args()
    for target in args.targets or TARGETS:
        files, accept = TARGETS[target]
        open_faults = OPEN_FAULTS.get(target, [])
        seeds = [b for b in test_literals(files) if accept(b) and not any(b.startswith(p) for p in open_faults)]
        if target == 'http' and args.openapi_samples:
            seeds += http_from_samples(args.openapi_samples)
        print(f'{target}: {write_corpus(target, seeds)} seeds', file=sys.stderr)


if __name__ == '__main__':
    main()
