#!/usr/bin/env python3
"""Writes every complete C++ program of README.md (a ```cpp block with a main) into
OUT_DIR as readme_N.cpp, numbered from 1 in the README's order, and prints their names,
one a line. The other C++ blocks are excerpts of examples/*.cpp, checked by
scripts/check_install.sh.

    readme_programs.py README.md OUT_DIR
"""
import pathlib
import re
import sys

readme, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
out.mkdir(parents=True, exist_ok=True)
blocks = re.findall(r"^```cpp\n(.*?)^```", readme.read_text(), re.S | re.M)
programs = [b for b in blocks if re.search(r"^int main\(", b, re.M)]
for n, program in enumerate(programs, 1):
    path = out / f"readme_{n}.cpp"
    # Written only when changed, so a build does not recompile what it has.
    if not path.exists() or path.read_text() != program:
        path.write_text(program)
    print(path.stem)
