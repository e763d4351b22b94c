#!/usr/bin/env python3
"""Writes the tokenizer's shared test and benchmark corpus into a folder.

make_corpus.py OUT_DIR [--root REPO] [--scale N]

Each file is one kind of text that byte-pair split patterns and regex engines
tend to get wrong. Everything is deterministic (a fixed seed) except the
project's own sources, an even sample of which is read as it is.
manifest.json lists the files; "peer": false marks the ones the JavaScript
peers cannot encode in reasonable time (their merge is quadratic in the
length of one piece).
--scale multiplies the parts, the sample of sources too (1 gives about 10 MB
in all).
"""
import argparse
import json
import os
import random

WORDS = ("the of and to in is that for it as with was on be by this are or an from at which "
         "token window model agent session request reply budget context tool result error file "
         "folder project build cache thread lock queue stream event prompt image message user "
         "assistant system function output input value count limit default setting route").split()

CJK = "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家学对可她里后小么心多天而能好都然没日于起还发成事只作当想看文无开手十用主行方又如前所本见经头面公同三已老从动两长知民样现分将外但身些与高意进把法此实回二理美点月明其种声全工己话儿者向情部正名定女问力机给等几很业最间新什打便位因重被走电四第门相次东政海口使教西再平真听世气信北少关并内加化由却代军产入先山五太水万市眼体别处总才场师书比住员九笑性通目华报立马命张活难神数件安表原车白应路期叫死常提感金何更反合放做系计或司利受光王果亲界及今京务制解各任至清物台象记边共风战干接它许八特觉望直服毛林题建南度统色字请交爱让认算论百吃义科怎元社术结六功指思非流每青管夫连远资队跟带花快条院变联言权往展该领传近留红治决周保达办运武半候七必城父强步完革深区即求品士转量空甚众技轻程告江语英基派满式李息写呢识极令黄德收脸钱党倒未持取设始版双历越史商千片容研像找友孩站广改议形委早房音火际则首单据导影失拿网香似斯专石若兵弟谁校读志飞观争究包组造落视济喜离虽坏兴照钟乐际呀"
HIRAGANA = "あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわをん"
KATAKANA = "アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモヤユヨラリルレロワヲンー"
HANGUL = "가나다라마바사아자차카타파하거너더러머버서어저처커터퍼허고노도로모보소오조초코토포호"
ARABIC = ["مرحبا", "بالعالم", "كيف", "حالك", "اليوم", "الكتاب", "المدرسة", "السلام", "عليكم", "شكرا", "جزيلا", "١٢٣٤٥", "٠٦٧٨٩"]
DEVANAGARI = ["नमस्ते", "दुनिया", "भारत", "हिन्दी", "भाषा", "प्रोग्राम", "क्षत्रिय", "श्री", "ज्ञान", "१२३४", "५६७८९०"]
THAI = ["สวัสดี", "ครับ", "ประเทศไทย", "ภาษา", "คอมพิวเตอร์", "โปรแกรม", "๑๒๓๔๕", "น้ำ", "ผู้ใหญ่"]
EMOJI = ["😀", "👍🏽", "👨‍👩‍👧‍👦", "🏳️‍🌈", "🇯🇵", "🇺🇸", "🇩🇪", "🏴󠁧󠁢󠁳󠁣󠁴󠁿", "❤️", "🧑🏿‍💻", "👩‍❤️‍💋‍👨", "✊🏾", "🐈‍⬛", "1️⃣", "#️⃣", "🫠", "😶‍🌫️"]
COMBINING = ["e\u0301", "a\u0308", "n\u0303", "o\u0302\u0323", "Z\u0351\u036b\u0343\u036a\u0302\u036b", "\u1100\u1161\u11a8",
             "ḁ̧̛̛", "é", "A\u030a", "i\u0307", "c\u0327", "\u0915\u094d\u0937", "q\u0307\u0323"]
WHITE_SPACE = ["\u0009", "\u000a", "\u000b", "\u000c", "\u000d", "\u0020", "\u0085", "\u00a0", "\u1680",
               "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
               "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
               # neighbours that are not White_Space but look like it
               "\u180e", "\u200b", "\u200c", "\u200d", "\u2060", "\ufeff"]
CONTRACTIONS = ["'s", "'S", "'t", "'T", "'re", "'RE", "'Re", "'rE", "'ve", "'VE", "'m", "'M", "'ll", "'Ll",
                "'LL", "'lL", "'d", "'D", "\u2019s", "'x", "'"]
INVALID_UTF8 = [b"\x80", b"\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xc2", b"\xe0\x80\x80", b"\xe0\xa0",
                b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xf0\x80\x80\x80", b"\xf0\x9f\x98", b"\xf4\x90\x80\x80",
                b"\xf5\x80\x80\x80", b"\xff", b"\xfe\xff", b"\xe2\x82", b"\xf0\x9f", b"\xc3\x28",
                b"\xe2\x28\xa1", b"\xf0\x28\x8c\xbc", b"\xf8\x88\x80\x80\x80", b"\xef\xbf\xbe"]


def words(rng, n, pool=WORDS):
    return " ".join(rng.choice(pool) for _ in range(n))


def sources(root, size):
    # About size bytes of the project's sources: every k-th file in path
    # order, so every package and kind of file has its share while the
    # corpus does not grow with the project (the peers take seconds a
    # megabyte).
    paths = []
    for base, dirs, files in os.walk(os.path.join(root, "src")):
        dirs.sort()
        for f in sorted(files):
            if f.endswith((".cc", ".h", ".py", ".txt", ".cmake")):
                paths.append(os.path.join(base, f))
    total = sum(os.path.getsize(p) for p in paths)
    step = max(1, -(-total // size))
    out = []
    for p in paths[::step]:
        with open(p, "rb") as fh:
            out.append(fh.read())
    return b"\n".join(out)


def prose(rng, root, size):
    parts = []
    for name in ("README.md",):
        p = os.path.join(root, name)
        if os.path.exists(p):
            with open(p, encoding="utf-8", errors="replace") as fh:
                parts.append(fh.read())
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        for f in sorted(os.listdir(docs)):
            if f.endswith(".md"):
                with open(os.path.join(docs, f), encoding="utf-8", errors="replace") as fh:
                    parts.append(fh.read())
    total = sum(len(p) for p in parts)
    n = 0
    while total < size:
        n += 1
        sec = [f"## Section {n}: {words(rng, 4).title()}\n"]
        for _ in range(rng.randint(2, 5)):
            sent = []
            for _ in range(rng.randint(3, 7)):
                s = words(rng, rng.randint(5, 18)).capitalize()
                s += rng.choice([".", ".", ",", "?", "!", ";", ":"])
                sent.append(s)
            sec.append(" ".join(sent) + "\n")
        sec.append(f"- **{words(rng, 2)}**: `{rng.choice(WORDS)}_{rng.randint(0, 999)}()` returns {rng.randint(0, 10**6)}\n")
        sec.append(f"1. [{words(rng, 3)}](https://example.com/{rng.choice(WORDS)}/{rng.randint(1, 99)}) — *{words(rng, 2)}*\n")
        sec.append("```cpp\nint main() { return " + str(rng.randint(0, 9)) + "; }\n```\n")
        t = "\n".join(sec) + "\n"
        parts.append(t)
        total += len(t)
    return "\n".join(parts)


def items_json(rng, size):
    out, total, i = [], 0, 0
    while total < size:
        i += 1
        kind = rng.randrange(4)
        if kind == 0:
            item = {"type": "message", "role": "user", "content": [{"type": "input_text", "text": words(rng, rng.randint(5, 60))}]}
        elif kind == 1:
            item = {"type": "function_call", "call_id": f"call_{i:08x}", "name": rng.choice(["read_file", "run_terminal_cmd", "grep"]),
                    "arguments": json.dumps({"path": f"src/{rng.choice(WORDS)}/{rng.choice(WORDS)}.cc", "limit": rng.randint(1, 500)})}
        elif kind == 2:
            lines = "\n".join(f"{n:4d}\t{words(rng, rng.randint(2, 12))}" for n in range(rng.randint(3, 40)))
            item = {"type": "function_call_output", "call_id": f"call_{i:08x}", "output": json.dumps({"success": True, "content": lines, "exit_code": 0})}
        else:
            item = {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": words(rng, rng.randint(10, 80)) + " 👍"}]}
        t = json.dumps(item, ensure_ascii=rng.random() < 0.3)
        out.append(t)
        total += len(t) + 1
    return "\n".join(out) + "\n"


def multilingual(rng, size):
    out, total = [], 0
    while total < size:
        k = rng.randrange(9)
        if k == 0:
            t = "".join(rng.choice(CJK) for _ in range(rng.randint(5, 60))) + rng.choice(["。", "，", "！", "？", "\n"])
        elif k == 1:
            t = "".join(rng.choice(HIRAGANA + KATAKANA) for _ in range(rng.randint(3, 30))) + "、"
        elif k == 2:
            t = "".join(rng.choice(HANGUL) for _ in range(rng.randint(2, 8))) + " "
        elif k == 3:
            t = " ".join(rng.choice(ARABIC) for _ in range(rng.randint(3, 12))) + "، "
        elif k == 4:
            t = " ".join(rng.choice(DEVANAGARI) for _ in range(rng.randint(3, 12))) + "। "
        elif k == 5:
            t = "".join(rng.choice(THAI) for _ in range(rng.randint(3, 12))) + " "
        elif k == 6:
            t = "".join(rng.choice(EMOJI) for _ in range(rng.randint(1, 6))) + rng.choice([" ", "", "\n", "!"])
        elif k == 7:
            t = "".join(rng.choice(COMBINING) for _ in range(rng.randint(1, 5))) + " "
        else:
            t = words(rng, rng.randint(2, 8)) + rng.choice([" ", ". ", "\n"])
        out.append(t)
        total += len(t.encode("utf-8"))
    return "".join(out)


def white_space(rng):
    out = []
    for a in WHITE_SPACE:
        for b in WHITE_SPACE:
            out.append(f"x{a}y{a}{b}z {a}{a}{b}\n{a}1{b}a{a}!{b}")
    for _ in range(2000):
        out.append("".join(rng.choice(WHITE_SPACE + ["a", "B", "1", ".", "\n", "\r\n", "'s"]) for _ in range(rng.randint(1, 12))))
    return "".join(out)


def digits_and_contractions(rng):
    out = []
    for n in range(1, 40):
        out.append("1234567890" * (n // 10) + "1234567890"[: n % 10] + " ")
        out.append(" " + "9" * n + "x" + "0" * n + "\n")
    for _ in range(5000):
        w = rng.choice(WORDS)
        w = rng.choice([w, w.upper(), w.capitalize(), w.swapcase()])
        out.append(w + rng.choice(CONTRACTIONS) + rng.choice([" ", "", ".", "\n", "s"]))
    out.append("I'M YOU'LL he'D THEY'RE We'Ve it'S don'T Y'ALL'D can't'Ll ")
    return "".join(out)


def line_ends(rng):
    out = []
    for _ in range(6000):
        w = words(rng, rng.randint(0, 6))
        tail = "".join(rng.choice([" ", "\t"]) for _ in range(rng.randint(0, 9)))
        out.append(w + tail + rng.choice(["\n", "\r\n", "\r", "\n\n", "\r\n\r\n", " \n \n", "\t\r\n"]))
    return "".join(out)


def specials(rng):
    out = []
    for _ in range(3000):
        out.append(rng.choice(["<|endoftext|>", "<|endofprompt|>", "<|endoftext|>x", " <|endofprompt|> ", "<|fim_prefix|>", "<|", "|>",
                               words(rng, 3)]))
        out.append(rng.choice([" ", "", "\n"]))
    return "".join(out)


def blobs(rng):
    import base64
    data = bytes(rng.randrange(256) for _ in range(60000))
    b64 = base64.b64encode(data).decode()
    hexs = data[:20000].hex()
    return ("data:image/png;base64," + b64 + "\n" + hexs + "\n" + "a" * 20000 + "\n" + "Z" * 3000 + "\n" +
            "é" * 3000 + "\n" + "ab" * 5000 + "\n" + " " * 5000 + "x\n" + "!" * 4000 + "\n" + "7" * 3001 + "\n")


def invalid_utf8(rng):
    out = bytearray()
    for seq in INVALID_UTF8:
        out += b"ok " + seq + b" then" + seq + seq + b"x\n"
    for _ in range(4000):
        k = rng.randrange(4)
        if k == 0:
            out += rng.choice(INVALID_UTF8)
        elif k == 1:
            out += words(rng, rng.randint(1, 4)).encode()
        elif k == 2:
            out += rng.choice(EMOJI + COMBINING + THAI).encode()
        else:
            out += bytes([rng.randrange(256)])
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--root", default=os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")))
    ap.add_argument("--scale", type=float, default=1.0)
    args = ap.parse_args()
    rng = random.Random(20261215)
    os.makedirs(args.out, exist_ok=True)
    s = args.scale
    files = [
        ("sources.txt", sources(args.root, int(2_500_000 * s)), True),
        ("prose.md", prose(rng, args.root, int(2_500_000 * s)).encode(), True),
        ("items.jsonl", items_json(rng, int(2_500_000 * s)).encode(), True),
        ("multilingual.txt", multilingual(rng, int(2_000_000 * s)).encode(), True),
        ("white_space.txt", white_space(rng).encode(), True),
        ("digits_contractions.txt", digits_and_contractions(rng).encode(), True),
        ("line_ends.txt", line_ends(rng).encode(), True),
        ("specials.txt", specials(rng).encode(), True),
        ("blobs.txt", blobs(rng).encode(), True),
        ("invalid_utf8.bin", invalid_utf8(rng), True),
        ("one_letter_1mb.txt", b"a" * (1 << 20), False),
    ]
    manifest = []
    for name, data, peer in files:
        with open(os.path.join(args.out, name), "wb") as fh:
            fh.write(data)
        manifest.append({"file": name, "bytes": len(data), "peer": peer})
    with open(os.path.join(args.out, "manifest.json"), "w") as fh:
        json.dump(manifest, fh, indent=1)


if __name__ == "__main__":
    main()
