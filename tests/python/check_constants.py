#!/usr/bin/env python3
"""The Python package lumbus against <lumbus/d2xx.h> and the library as built: the copies
that the package keeps of the header must be the header's.

  statuses    every FT_ status of the header's enum is the package's FT_ of that name and
              value, and _STATUS_NAMES names them in the order of their values;
  numbers     each number that the header defines is the package's copy of it (the flags,
              the buffer sizes, the default time-outs), or is named below as one that the
              package has no use for: a new number in the header fails until it is one or
              the other;
  calls       each call that the package sets up (_CALLS, _LATER_CALLS) is declared in the
              header, and the ctypes argument and result types that the package gives it,
              read from the library loaded through the package, are those of the header's
              declaration;
  SONAME      the package's SONAME is the library's.

    check_constants.py --header D2XX_H --package PYTHON_DIR --library LIBRARY --soname NAME

Exit status 0 when everything agrees, 1 with a line for each difference otherwise.
"""

import argparse
import ctypes
import re
import sys

# The header's numbers and the names of the package's copies.
COPIES = {
    "FT_LIST_NUMBER_ONLY": "_FT_LIST_NUMBER_ONLY",
    "FT_LIST_BY_INDEX": "_FT_LIST_BY_INDEX",
    "FT_OPEN_BY_SERIAL_NUMBER": "_FT_OPEN_BY_SERIAL_NUMBER",
    "FT_OPEN_BY_DESCRIPTION": "_FT_OPEN_BY_DESCRIPTION",
    "FT_PURGE_RX": "_FT_PURGE_RX",
    "FT_PURGE_TX": "_FT_PURGE_TX",
    "FT_SERIAL_NUMBER_SIZE": "_SERIAL_SIZE",
    "FT_DESCRIPTION_SIZE": "_DESCRIPTION_SIZE",
    "FT_DEFAULT_READ_TIMEOUT_MS": "DEFAULT_READ_TIMEOUT_MS",
    "FT_DEFAULT_WRITE_TIMEOUT_MS": "DEFAULT_WRITE_TIMEOUT_MS",
    "FT_MODULE_FOLDER_PROBLEM_SIZE": "_FOLDER_PROBLEM_SIZE",
    "FT_LAST_FAILURE_SIZE": "_LAST_FAILURE_SIZE",
}
# The header's numbers that the package has no copy of, and why.
NOT_COPIED = {
    # The package reads what FT_GetQueueStatus says is there; the limit is the library's.
    "FT_VIRTUAL_RX_LIMIT",
}

U32 = ctypes.c_uint32
# The ctypes types that stand for a C type of the header (its spelling, without the name).
# A pointer to bytes may be given as c_char_p, which ctypes passes as the pointer.
CTYPES = {
    "uint32_t": {U32},
    "FT_STATUS": {U32},
    "int": {ctypes.c_int},
    "uint32_t*": {ctypes.POINTER(U32)},
    "FT_HANDLE": {ctypes.c_void_p},
    "FT_HANDLE*": {ctypes.POINTER(ctypes.c_void_p)},
    "void*": {ctypes.c_void_p, ctypes.c_char_p},
    "const void*": {ctypes.c_void_p, ctypes.c_char_p},
    "char*": {ctypes.c_char_p},
    "const char*": {ctypes.c_char_p},
}


def header_text(path):
    """The header without its comments."""
    with open(path, encoding="utf-8") as header:
        text = header.read()
    return re.sub(r"/\*.*?\*/", " ", text, flags=re.DOTALL)


def statuses(text):
    """The enum's members, (name, value) in the header's order."""
    found = re.findall(r"\benum\s*\{([^}]*)\}", text)
    if len(found) != 1:
        sys.exit(f"FAIL: the header has {len(found)} enums, not the one of the statuses")
    members = []
    for member in found[0].split(","):
        name, value = (part.strip() for part in member.split("="))
        members.append((name, int(value, 0)))
    return members


def numbers(text):
    """The numbers that the header defines: {name: value}."""
    return {name: int(value, 0) for name, value in
            re.findall(r"^#define\s+(FT_\w+)\s+(0x[0-9A-Fa-f]+|[0-9]+)[uU]?\s*$", text,
                       re.MULTILINE)}


def c_type(declaration, named):
    """A result's or a named parameter's C type, spelt as CTYPES has it: "const char*"."""
    spelt = re.sub(r"\s*\*\s*", "* ", " ".join(declaration.split())).strip()
    return spelt.rsplit(" ", 1)[0] if named else spelt


def calls(text):
    """The calls that the header declares: {name: (result type, [parameter types])}."""
    declared = {}
    for result, name, parameters in re.findall(
            r"LUMBUS_D2XX_API\s+([\w\s*]+?)\s*\b(FT_\w+)\s*\(([^)]*)\)\s*;", text):
        parameters = [c_type(p, True) for p in parameters.split(",")] if parameters.strip() else []
        declared[name] = (c_type(result, False), parameters)
    return declared


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--header", required=True)
    parser.add_argument("--package", required=True, help="the folder that holds lumbus/")
    parser.add_argument("--library", required=True, help="the driver library file")
    parser.add_argument("--soname", required=True, help="the library's SONAME")
    arguments = parser.parse_args()

    sys.dont_write_bytecode = True  # no cache in the source tree
    sys.path.insert(0, arguments.package)
    import lumbus  # pylint: disable=import-outside-toplevel

    failures = []
    text = header_text(arguments.header)

    members = statuses(text)
    for name, value in members:
        copy = getattr(lumbus, name, None)
        if copy != value:
            failures.append(f"{name} is {value} in the header, {copy} in the package")
    by_value = [name for name, _ in sorted(members, key=lambda member: member[1])]
    if [value for _, value in sorted(members, key=lambda m: m[1])] != list(range(len(members))):
        failures.append("the header's statuses are not numbered 0, 1, 2 ... as "
                        "lumbus.status_name assumes")
    names = lumbus._STATUS_NAMES
    for value in range(max(len(by_value), len(names))):
        header_name = by_value[value] if value < len(by_value) else None
        package_name = names[value] if value < len(names) else None
        if header_name != package_name:
            failures.append(f"_STATUS_NAMES[{value}] is {package_name}, the header's status "
                            f"{value} {header_name}")

    for name, value in numbers(text).items():
        if name in NOT_COPIED:
            continue
        if name not in COPIES:
            failures.append(f"the header defines {name} ({value}), which the package has no "
                            f"copy of and this check does not name")
            continue
        copy = getattr(lumbus, COPIES[name], None)
        if copy != value:
            failures.append(f"{name} is {value} in the header, {COPIES[name]} {copy} in the "
                            f"package")
    for name in list(COPIES) + sorted(NOT_COPIED):
        if name not in numbers(text):
            failures.append(f"the header no longer defines {name}")

    declared = calls(text)
    lumbus.use_library(arguments.library)
    library = lumbus._load()  # sets the calls up as the package uses them
    for name in list(lumbus._CALLS) + list(lumbus._LATER_CALLS):
        if name not in declared:
            failures.append(f"the package sets up {name}, which the header does not declare")
            continue
        result, parameters = declared[name]
        call = getattr(library, name)
        for what, spelt, given in [("the result", result, call.restype)] + [
                (f"argument {n + 1}", spelt, given) for n, (spelt, given) in
                enumerate(zip(parameters, call.argtypes or ()))]:
            if spelt not in CTYPES:
                failures.append(f"{name}: {what} is a {spelt} in the header, a type this check "
                                f"does not know")
            elif given not in CTYPES[spelt]:
                failures.append(f"{name}: {what} is a {spelt} in the header, "
                                f"{getattr(given, '__name__', given)} in the package")
        if len(call.argtypes or ()) != len(parameters):
            failures.append(f"{name} takes {len(parameters)} arguments in the header, "
                            f"{len(call.argtypes or ())} in the package")

    if lumbus.SONAME != arguments.soname:
        failures.append(f"the package's SONAME is {lumbus.SONAME}, the library's "
                        f"{arguments.soname}")

    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if failures:
        return 1
    print(f"the package agrees with the header: {len(members)} statuses, "
          f"{len(COPIES)} numbers, {len(lumbus._CALLS) + len(lumbus._LATER_CALLS)} calls, "
          f"the SONAME {lumbus.SONAME}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
