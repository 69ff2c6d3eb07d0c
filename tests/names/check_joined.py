#!/usr/bin/env python3
"""scripts/check-names reads the sources of a folder as one translation unit. This lays out
a small tree whose folders need each way of joining (tests in namespaces of their own, a
layer joined as it is, a test that reopens a namespace and a layer source that clashes with
its neighbour, which are read alone), breaks one rule in each source and header, and checks
that every broken name is reported once, as reading the sources one by one reports them, and
nothing else.

    check_joined.py SCRIPT CLANG_TIDY_CONFIG
"""

import json
import os
import re
import subprocess
import sys
import tempfile

SOURCES = {
    "layer/thing.h": """#pragma once
namespace layer {
class Thing {
  public:
    int Value() const;
  private:
    int Bad_member1 = 0;
};
int Helper(int Bad_param2);
}  // namespace layer
""",
    "layer/thing.cpp": """#include "thing.h"
namespace layer {
namespace {
int Twice(int x) { return 2 * x; }
}  // namespace
int Thing::Value() const {
    int Bad_local3 = Twice(Bad_member1);
    return Bad_local3;
}
}  // namespace layer
""",
    "layer/helper.cpp": """#include "thing.h"
namespace layer {
int Helper(int Bad_param2) {
    int Bad_local4 = Bad_param2;
    return Bad_local4;
}
}  // namespace layer
""",
    # The same file-local name as thing.cpp's: joined as they are, the two clash.
    "layer/clash.cpp": """namespace layer {
namespace {
int Twice(int x) { return x + x; }
}  // namespace
int Four() {
    int Bad_local5 = Twice(2);
    return Bad_local5;
}
}  // namespace layer
""",
    "tests/one/one_test.cpp": """#include "thing.h"
namespace {
int Wait() { return 1; }
}  // namespace
int main() {
    int Bad_local6 = Wait();
    layer::Thing thing;
    return Bad_local6 + thing.Value();
}
""",
    "tests/two/two_test.cpp": """#include "thing.h"
namespace {
int Wait() { return 2; }
}  // namespace
int main() {
    int Bad_local7 = Wait();
    return Bad_local7;
}
""",
    # Defines a member of a class that a header declares: inside a namespace of its own it
    # does not compile, so it is read alone.
    "tests/three/three_test.cpp": """#include "thing.h"
namespace layer {
int Extra(int Bad_param8) { return Bad_param8; }
}  // namespace layer
int main() {
    int Bad_local9 = layer::Extra(1);
    return Bad_local9;
}
""",
}
# Each broken name where it is declared: (file, name).
EXPECTED = {("layer/thing.h", "Bad_member1"), ("layer/thing.h", "Bad_param2"),
            ("layer/helper.cpp", "Bad_param2"), ("layer/thing.cpp", "Bad_local3"),
            ("layer/helper.cpp", "Bad_local4"), ("layer/clash.cpp", "Bad_local5"),
            ("tests/one/one_test.cpp", "Bad_local6"), ("tests/two/two_test.cpp", "Bad_local7"),
            ("tests/three/three_test.cpp", "Bad_param8"),
            ("tests/three/three_test.cpp", "Bad_local9")}


def main():
    script, config = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as root:
        database = []
        for path, text in SOURCES.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as source:
                source.write(text)
            if path.endswith(".cpp"):
                database.append({
                    "directory": root,
                    "arguments": ["clang++", "-std=c++20", "-I", os.path.join(root, "layer"),
                                  "-c", full, "-o", full + ".o"],
                    "file": full})
        with open(config, encoding="utf-8") as rules, \
                open(os.path.join(root, ".clang-tidy"), "w", encoding="utf-8") as copy:
            copy.write(rules.read())
        os.makedirs(os.path.join(root, "build", "dev"))
        with open(os.path.join(root, "build", "dev", "compile_commands.json"), "w",
                  encoding="utf-8") as db:
            json.dump(database, db)

        run = subprocess.run([sys.executable, script, "--root", root], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, check=False)
        found = [(os.path.relpath(path, root), name) for path, name in re.findall(
            r"^(/[^:]+):\d+:\d+: warning: invalid case style for [a-z ]+ '(\w+)'", run.stdout,
            re.MULTILINE)]
        problems = []
        if run.returncode != 1:
            problems.append(f"exit status {run.returncode}, not 1")
        for path, name in sorted(EXPECTED - set(found)):
            problems.append(f"{name} in {path} was not reported")
        for path, name in sorted(set(found) - EXPECTED):
            problems.append(f"{name} in {path} was reported, but breaks no rule")
        for path, name in sorted({f for f in found if found.count(f) > 1}):
            problems.append(f"{name} in {path} was reported {found.count((path, name))} times")
        if "error:" in run.stdout or run.stderr.strip():
            problems.append("a source was reported as not compiling")
        if problems:
            print("check-names over the joined tree:\n" + "\n".join(problems))
            print("--- its output:\n" + run.stdout + run.stderr)
            return 1
    print(f"each of the {len(EXPECTED)} broken names reported once")
    return 0


if __name__ == "__main__":
    sys.exit(main())
