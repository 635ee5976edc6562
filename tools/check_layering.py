#!/usr/bin/env python3
"""Checks the rules that keep the architecture honest.

- Every folder under src declares a target of its own (a library, or the
  program it builds), and the links between those targets, as the folders'
  CMakeLists.txt declare them (relvane_add_library DEPS and PRIVATE_DEPS,
  target_link_libraries), form no cycle: every arrow between folders points
  down.
- A file in src/X includes "Y/..." only when Y is X or a folder X depends
  on, directly or through others.
- Nothing outside src/platform and the device and window backends includes
  windows.h or Linux system headers.
- Nothing below src/app includes GUI headers.

  python3 tools/check_layering.py [--root DIR] [--graph]

--graph prints the folders from the bottom up, each with the folders it
links directly. The exit status is 1 when a rule is broken.
"""
import argparse
import pathlib
import re
import sys

os_headers = re.compile(r'#\s*include\s*[<"](windows\.h|winioctl\.h|bcrypt\.h|shlobj\.h|shellapi\.h|'
                        r'unistd\.h|fcntl\.h|sys/[^>"]+|linux/[^>"]+|blkid/[^>"]+|dirent\.h|pthread\.h|signal\.h)[>"]')
gui_headers = re.compile(r'#\s*include\s*[<"](imgui[^>"]*|GLFW/[^>"]+|GL/[^>"]+)[>"]')
folder_include = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/', re.MULTILINE)
allowed_os = ("src/platform/", "src/device/linux/", "src/device/win32/", "src/app/linux/", "src/app/win32/")

# CMake commands whose first argument names a target the folder builds, and
# those whose arguments name the targets it links.
declaring = ("relvane_add_library", "add_library", "add_executable")
linking = ("relvane_add_library", "target_link_libraries")
command = re.compile(r'\b(' + "|".join(sorted(set(declaring + linking))) + r')\s*\(', re.IGNORECASE)


def cmake_calls(text):
    """(name, arguments) of every call of the commands above, comments removed."""
    text = re.sub(r'#[^\n]*', '', text)
    for m in command.finditer(text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        yield m.group(1).lower(), text[m.end():i - 1].split()


def read_graph(src):
    """Folder -> folders it links, and the folders that declare no target."""
    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    owner = {}  # target -> folder
    linked = {f: set() for f in folders}  # folder -> targets named in its links
    for folder in folders:
        lists = src / folder / "CMakeLists.txt"
        if not lists.exists():
            continue
        for name, args in cmake_calls(lists.read_text(encoding="utf-8")):
            if not args:
                continue
            if name in declaring:
                owner[args[0]] = folder
            if name in linking:
                linked[folder].update(a for a in args[1:] if not a.startswith("$"))
    graph = {f: sorted({owner[t] for t in targets if t in owner} - {f}) for f, targets in linked.items()}
    without_target = [f for f in folders if f not in owner.values()]
    return graph, without_target


def find_cycle(graph):
    """One cycle as a list of folders (first repeated at the end), or None."""
    state = {}  # folder -> "open" while on the path, "done" after

    def visit(node, path):
        state[node] = "open"
        path.append(node)
        for dep in graph.get(node, []):
            if state.get(dep) == "open":
                return path[path.index(dep):] + [dep]
            if dep not in state:
                cycle = visit(dep, path)
                if cycle:
                    return cycle
        path.pop()
        state[node] = "done"
        return None

    for node in graph:
        if node not in state:
            cycle = visit(node, [])
            if cycle:
                return cycle
    return None


def reachable(graph, start):
    seen, todo = set(), [start]
    while todo:
        for dep in graph.get(todo.pop(), []):
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def layers(graph):
    """Folders from the bottom up: each after every folder it links."""
    level = {}

    def depth(node):
        if node not in level:
            level[node] = 0
            level[node] = 1 + max((depth(d) for d in graph[node]), default=-1)
        return level[node]

    for node in graph:
        depth(node)
    return sorted(graph, key=lambda n: (level[n], n))


def check(root):
    src = root / "src"
    problems = []
    graph, without_target = read_graph(src)
    for folder in without_target:
        problems.append(f"src/{folder}: declares no library or program of its own in its CMakeLists.txt")
    cycle = find_cycle(graph)
    if cycle:
        problems.append("the folders link in a cycle: " + " -> ".join(cycle))
    below = {f: reachable(graph, f) for f in graph}

    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(root).as_posix()
        folder = path.relative_to(src).parts[0]
        text = path.read_text(encoding="utf-8", errors="replace")
        if not rel.startswith(allowed_os):
            for m in os_headers.finditer(text):
                problems.append(f"{rel}: includes <{m.group(1)}> outside the platform layer")
        if not rel.startswith("src/app/"):
            for m in gui_headers.finditer(text):
                problems.append(f"{rel}: includes <{m.group(1)}> below the application")
        if folder not in graph:
            continue
        for m in folder_include.finditer(text):
            used = m.group(1)
            if used in graph and used != folder and used not in below[folder]:
                problems.append(f"{rel}: includes \"{used}/...\", but src/{folder} does not depend on src/{used}")
    return graph, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent)
    parser.add_argument("--graph", action="store_true", help="print the folders and their links, bottom up")
    args = parser.parse_args()
    graph, problems = check(args.root)
    if args.graph and not find_cycle(graph):
        for folder in layers(graph):
            print(f"{folder}: {' '.join(graph[folder]) or '-'}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
