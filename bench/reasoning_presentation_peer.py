# The peer of reasoning_presentation_bench: Python's re applying the same
# eight substitutions as the reasoning presentation's plain-text pass, once,
# to the text in argv[1]; prints the mean seconds of one pass over argv[2]
# passes (the patterns compiled beforehand, the first pass untimed).
import re, sys, time
text = open(sys.argv[1], encoding='utf-8').read()
pats = [
 (re.compile(r"```[^`\n]*\s*([\s\S]*?)```"), r"\1"),
 (re.compile(r"!\[[^\]]*\]\([^)]+\)"), ""),
 (re.compile(r"\[(.*?)\]\([^)]+\)"), r"\1"),
 (re.compile(r"^\s{0,3}#{1,6}\s+", re.M), ""),
 (re.compile(r"^\s{0,3}>\s?", re.M), ""),
 (re.compile(r"^\s*[-*+]\s+", re.M), ""),
 (re.compile(r"^\s*\d+\.\s+", re.M), ""),
 (re.compile(r"^\s*[-*_]{3,}\s*$", re.M), ""),
]
def once(t):
    for p, r in pats: t = p.sub(r, t)
    return t
n = int(sys.argv[2]) if len(sys.argv) > 2 else 50
once(text)
start = time.perf_counter()
for _ in range(n): out = once(text)
print((time.perf_counter() - start) / n)
