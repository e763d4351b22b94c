import os


@decorator
def walk(root, pattern=r"\d+\.py"):
    """Walk a folder."""
    result = []
    for name in os.listdir(root):
        if name.endswith(".py") and not name.startswith("_"):
            result.append(f"{root}/{name}\n")
    value = 0x1F + 3.5 * 2
    return result, value is None  # done


class Point(object):
    def __init__(self, x: int, y: int = 0) -> None:
        self.x = x
        self.y = y
        data = b'\x00\x01'
        text = '''multi
line'''
        print(f"{self.x!r:>10} and {{braces}}", data, text)
