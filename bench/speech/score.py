#!/usr/bin/env python3
"""Word error rate and filler recall of recognisers' transcripts against a
corpus's reference transcripts, with one normalisation for every engine.

  score.py wer REFS HYP [NAMES]   per file prefix: files, reference words,
                                  errors, WER, fillers said, fillers heard,
                                  fillers heard where none was said
  score.py check                  the normaliser on a few known strings

REFS is a corpus's refs.tsv (file, reference, ...; a header line first).
HYP holds "NAME<TAB>TEXT" lines (other lines are skipped); NAMES, when given,
is a file of names, one a line, and only those recordings are scored. A
recording with no hypothesis line scores as heard nothing.

The normalisation: lower case; "i.e.", "e.g." and a few abbreviations
spelled out; numbers spoken as words (years as a person reads them);
hyphens join the parts of a word ("to-day" is "today"), except between
number words ("forty-two" is "forty two") or fillers ("uh-uh"); punctuation dropped; um, umm, uh,
er, erm, ah, hm, hmm and their stretched spellings all count as one filler.
"""
import re
import sys

FILLER = "<filler>"
FILLER_RE = re.compile(r"^(u+h*m+|u+h+|e+r+m*|a+h+|h+m+|m+h*m+)$")

ABBREVIATIONS = {
    "mr": ["mister"], "mrs": ["missus"], "dr": ["doctor"], "st": ["saint"], "jr": ["junior"],
    "sr": ["senior"], "prof": ["professor"], "etc": ["et", "cetera"], "vs": ["versus"],
    "ok": ["okay"], "gov": ["governor"], "capt": ["captain"], "col": ["colonel"], "gen": ["general"],
    "lt": ["lieutenant"], "sgt": ["sergeant"], "mt": ["mount"], "ft": ["fort"],
}

ONES = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
        "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"]
TENS = ["", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"]
SCALES = [(10**12, "trillion"), (10**9, "billion"), (10**6, "million"), (1000, "thousand"), (100, "hundred")]
NUMBER_WORDS = set(ONES) | set(TENS[2:]) | {s for _, s in SCALES}
ORDINALS = {"one": "first", "two": "second", "three": "third", "five": "fifth", "eight": "eighth",
            "nine": "ninth", "twelve": "twelfth"}


def cardinal(n):
    if n < 20:
        return [ONES[n]]
    if n < 100:
        return [TENS[n // 10]] + ([ONES[n % 10]] if n % 10 else [])
    for value, name in SCALES:
        if n >= value:
            return cardinal(n // value) + [name] + (cardinal(n % value) if n % value else [])
    return []


def year_or_cardinal(n):
    # 1455 is read "fourteen fifty five", 1900 "nineteen hundred", 1805 "eighteen oh five".
    if 1100 <= n <= 1999 or 2010 <= n <= 2099:
        hi, lo = divmod(n, 100)
        if lo == 0:
            return cardinal(hi) + ["hundred"]
        return cardinal(hi) + (["oh"] + cardinal(lo) if lo < 10 else cardinal(lo))
    return cardinal(n)


def ordinal(n):
    words = cardinal(n)
    last = words[-1]
    if last in ORDINALS:
        words[-1] = ORDINALS[last]
    elif last.endswith("y"):
        words[-1] = last[:-1] + "ieth"
    else:
        words[-1] = last + "th"
    return words


def number_words(token):
    m = re.fullmatch(r"(\d+)(st|nd|rd|th)", token)
    if m:
        return ordinal(int(m.group(1)))
    m = re.fullmatch(r"(\d+)\.(\d+)", token)
    if m:
        return cardinal(int(m.group(1))) + ["point"] + [ONES[int(d)] for d in m.group(2)]
    if token.isdigit():
        return year_or_cardinal(int(token)) if len(token) == 4 else cardinal(int(token))
    return None


def normalise(text):
    t = text.lower().replace("\u2019", "'").replace("\u2018", "'")
    t = re.sub(r"\bi\.\s?e\.?", " that is ", t)
    t = re.sub(r"\be\.\s?g\.?", " for example ", t)
    t = re.sub(r"(?<=\d),(?=\d{3}\b)", "", t)  # 1,000
    t = re.sub(r"\$\s?(\d+(?:\.\d+)?)", r"\1 dollars", t)
    t = t.replace("%", " percent ").replace("&", " and ")
    out = []
    for raw in re.findall(r"[a-z0-9'.\-]+", t):
        for piece in re.split(r"-{2,}", raw):
            # Hyphens join the parts of a word, but part number words and
            # stammered fillers ("uh-uh-uh").
            parts = [p for p in piece.split("-") if p]
            if len(parts) > 1 and all(p.strip(".'") in NUMBER_WORDS or FILLER_RE.match(p.strip(".'")) for p in parts):
                words = [p.strip(".'") for p in parts]
            else:
                words = ["".join(parts)]
            for w in words:
                w = w.strip(".'")
                if not w:
                    continue
                if re.fullmatch(r"\d+(\.\d+)?|\d+(st|nd|rd|th)", w):
                    out.extend(number_words(w))
                    continue
                w = w.replace(".", "")
                if w in ABBREVIATIONS:
                    out.extend(ABBREVIATIONS[w])
                elif FILLER_RE.match(w):
                    out.append(FILLER)
                elif re.search(r"\d", w):
                    # Digits inside a word ("3d", "mp3"): spell each run.
                    for run in re.findall(r"\d+|[a-z']+", w):
                        out.extend(number_words(run) if run.isdigit() else [run])
                else:
                    out.append(w)
    return out


def align(ref, hyp):
    """Edit distance, and how many reference fillers align with hypothesis fillers."""
    n, m = len(ref), len(hyp)
    d = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n + 1):
        d[i][0] = i
    for j in range(m + 1):
        d[0][j] = j
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            d[i][j] = min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (ref[i - 1] != hyp[j - 1]))
    heard = 0
    i, j = n, m
    while i > 0 and j > 0:
        if d[i][j] == d[i - 1][j - 1] + (ref[i - 1] != hyp[j - 1]):
            heard += ref[i - 1] == hyp[j - 1] == FILLER
            i, j = i - 1, j - 1
        elif d[i][j] == d[i - 1][j] + 1:
            i -= 1
        else:
            j -= 1
    return d[n][m], heard


def prefix_of(name):
    m = re.match(r"[a-z]+_[a-z]+_", name)
    return m.group(0) if m else name


def read_refs(path):
    refs = {}
    with open(path, encoding="utf-8") as f:
        next(f, None)
        for line in f:
            cols = line.rstrip("\n").split("\t")
            if len(cols) >= 2 and cols[0]:
                refs[re.sub(r"\.wav$", "", cols[0])] = cols[1]
    return refs


def read_hyps(path):
    hyps = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            cols = line.rstrip("\n").split("\t")
            if len(cols) == 2:
                hyps[re.sub(r"\.wav$", "", cols[0])] = cols[1]
            elif len(cols) == 3:  # "final<TAB>NAME<TAB>TEXT" as the driver prints
                hyps[re.sub(r"\.wav$", "", cols[1])] = cols[2]
    return hyps


def wer(refs_path, hyp_path, names_path=None):
    refs = read_refs(refs_path)
    hyps = read_hyps(hyp_path)
    names = sorted(refs)
    if names_path:
        with open(names_path) as f:
            wanted = {re.sub(r"\.wav$", "", l.strip()) for l in f if l.strip()}
        names = [n for n in names if n in wanted]
    rows = {}
    for name in names:
        ref, hyp = normalise(refs[name]), normalise(hyps.get(name, ""))
        errors, heard = align(ref, hyp)
        said = ref.count(FILLER)
        row = rows.setdefault(prefix_of(name), [0, 0, 0, 0, 0, 0])
        total = rows.setdefault("all", [0, 0, 0, 0, 0, 0])
        for r in (row, total):
            r[0] += 1
            r[1] += len(ref)
            r[2] += errors
            r[3] += said
            r[4] += heard
            r[5] += hyp.count(FILLER) - heard
    for prefix, (files, words, errors, said, heard, extra) in sorted(rows.items(), key=lambda kv: kv[0] == "all"):
        print(f"{prefix}\t{files}\t{words}\t{errors}\t{100.0 * errors / max(1, words):.1f}\t{said}\t{heard}\t{extra}")


def check():
    cases = [
        ("Mr. Hale said, \"To-day!\"", "mister hale said today"),
        ("the Gutenberg, or \"forty-two line Bible\" of about fourteen fifty-five,",
         "the gutenberg or forty two line bible of about fourteen fifty five"),
        ("the Gutenberg or 42-line Bible of about 1455", "the gutenberg or forty two line bible of about fourteen fifty five"),
        ("psalters, etc., produced", "psalters et cetera produced"),
        ("the \"lower-case\" letters", "the lowercase letters"),
        ("Um, so uh... umm, er, hmm, Ah. Uhh", "<filler> so <filler> <filler> <filler> <filler> <filler> <filler>"),
        ("In 1813 on the 21st, 1,000 men and 3.5%", "in eighteen thirteen on the twenty first one thousand men and three point five percent"),
        ("I'm THERE'S 'quoted' don't", "i'm there's quoted don't"),
        ("in 2005 and 1900 and 1805", "in two thousand five and nineteen hundred and eighteen oh five"),
        ("i.e. that, e.g. this", "that is that for example this"),
        ("summer umbrella hum", "summer umbrella hum"),
        ("Montreal, uh-uh-uh forster-winer.", "montreal <filler> <filler> <filler> forsterwiner"),
    ]
    bad = 0
    for text, want in cases:
        got = " ".join(normalise(text))
        if got != want:
            bad += 1
            print(f"normalise({text!r}) = {got!r}, want {want!r}")
    for ref, hyp, want in [("a b c d", "a x c", (2, 0)), ("um so um yes", "uh so yes", (1, 1)), ("", "a b", (2, 0))]:
        got = align(normalise(ref), normalise(hyp))
        if got != want:
            bad += 1
            print(f"align({ref!r}, {hyp!r}) = {got}, want {want}")
    print("normaliser: ok" if not bad else f"normaliser: {bad} wrong")
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "check":
        sys.exit(check())
    if len(sys.argv) in (4, 5) and sys.argv[1] == "wer":
        wer(*sys.argv[2:])
        sys.exit(0)
    print(__doc__, file=sys.stderr)
    sys.exit(64)
