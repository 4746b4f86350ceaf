#!/usr/bin/env python3
"""The table checker refuses the wording native readers corrected: each old
form put back into a copy of the tables makes it fail, naming the entry."""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
CHECKER = os.path.join(ROOT, "scripts", "check-text-tables")
TABLES = os.path.join(ROOT, "resources", "text")

# (table, today's text, the old form, what the checker says)
CASES = [
    ("traditional_chinese", "USB-A連接埠", "USB-A端子", "traditional_chinese.txt: entry 21 says 端子"),
    ("korean", "1. USB 케이블로", "1. 케이블로", "korean.txt: entry 21 says 케이블 without USB"),
    ("korean", "컴퓨터에 연결", "PC에 연결", "korean.txt: entry 21 says PC"),
    ("access", "%sは接続されていますが、使用する権限がありません。", "%sは接続済みですが、権限がありません。",
     "japanese entry 1 says there is no right without saying for what"),
    ("access", "アップデートプログラムのパッケージでインストールされます", "本パッケージで導入されます",
     "japanese entry 2 says 本パッケージ"),
    ("access", "Ihren %s vom Computer und", "Ihren %s ab und", "german entry 3 has the unplugging"),
    ("terminal", "このユーザーはアクセス不可", "このユーザーではアクセス不可", "japanese entry 9 says このユーザーで"),
    ("terminal", "按Ctrl+C可停止等待", "按 Ctrl+C 可停止等待", "simplified_chinese entry 5 has a space between"),
    ("terminal", "按下Ctrl+C可停止等待", "按下Ctrl+C 可停止等待", "traditional_chinese entry 5 has a space between"),
    ("simplified_chinese", "左侧Deck的", "左侧 Deck 的", "simplified_chinese.txt: entry 22 has a space between"),
]


def main():
    failures = 0
    for table, now, old, message in CASES:
        with tempfile.TemporaryDirectory() as folder:
            for name in os.listdir(TABLES):
                shutil.copy(os.path.join(TABLES, name), folder)
            path = os.path.join(folder, table + ".txt")
            with open(path, "rb") as f:
                data = f.read().decode("utf-8")
            if now not in data:
                print("FAIL: %s.txt no longer holds %r" % (table, now))
                failures += 1
                continue
            with open(path, "wb") as f:
                f.write(data.replace(now, old, 1).encode("utf-8"))
            run = subprocess.run([sys.executable, CHECKER, folder], capture_output=True, text=True, timeout=60)
            if run.returncode != 1 or message not in run.stdout:
                print("FAIL: %r in %s.txt: exit %d, wanted 1 with %r:\n%s" % (old, table, run.returncode, message, run.stdout))
                failures += 1
            else:
                print("ok: %r in %s.txt refused" % (old, table))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
