"""A data file for the stream firmware: the text of each data line to send.

    CSV with a header    "YEAR","SUNACTIVITY" / 1700,5 / ...   the column is named
                         (by its header or its 1-based number); a file of one
                         column needs no name
    plain values         one value a line, no header

The first line is a header when none of its cells is a number.  Each data
line's cell is kept as it stands (blanks, text and all): the firmware judges
it, and answers a cell that is not a number, or an empty one, with a rejection
that it counts.  Data line K is the K-th line after the header, which is how
the firmware numbers the lines it takes.

Refused, with a message naming the line: a cell holding a line break (it
would arrive as two lines), and a cell that is one of the firmware's commands
(end, status, forget), which the firmware would obey instead of counting it.
"""

from __future__ import annotations

import csv
import io
from dataclasses import dataclass

COMMANDS = ("end", "status", "forget")
ENCODING = ("utf-8", "surrogateescape")  # any byte passes unchanged


class DataError(Exception):
    """The file cannot be sent as it is; the message says why."""


@dataclass(frozen=True)
class Series:
    path: str
    column: str  # how the column is named in messages: its header or "column N"
    header: bool
    cells: list[bytes]  # data line K is cells[K - 1], without its line end

    @property
    def description(self) -> str:
        return f"{self.path} ({self.column})" if self.column else self.path


def _is_number(cell: str) -> bool:
    try:
        float(cell)
    except ValueError:
        return False
    return True


def _records(path: str) -> list[tuple[int, list[str]]]:
    """(file line number, cells) of each line; a blank line is one empty cell."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        raise DataError(f"cannot read {path}: {error.strerror}") from None
    text = data.decode(*ENCODING).removeprefix("\ufeff")
    reader = csv.reader(io.StringIO(text, newline=""))
    records = []
    try:
        for cells in reader:
            records.append((reader.line_num, cells or [""]))
    except csv.Error as error:
        raise DataError(f"{path}, line {reader.line_num}: not readable as CSV: {error}") from None
    return records


def _column_index(path: str, header: list[str] | None, width: int, column: str | None) -> int:
    if header is not None:
        names = ", ".join(repr(name) for name in header)
        if column is None:
            if width == 1:
                return 0
            raise DataError(f"{path} has {width} columns: {names}; name one with --column "
                            "(make stream COLUMN=...), by its header or its number")
        if column in header:
            return header.index(column)
        if column.isdigit() and 1 <= int(column) <= width:
            return int(column) - 1
        raise DataError(f"{path} has no column {column!r}; its columns are {names} "
                        f"(or their numbers 1 to {width})")
    if column is None:
        if width == 1:
            return 0
        raise DataError(f"{path} has {width} columns and no header line; name one by its "
                        f"number with --column (make stream COLUMN=...), 1 to {width}")
    if column.isdigit() and 1 <= int(column) <= width:
        return int(column) - 1
    raise DataError(f"{path} has no header line: name the column by its number, 1 to {width}")


def _checked_cell(path: str, line: int, cell: str) -> bytes:
    if "\n" in cell or "\r" in cell:
        raise DataError(f"{path}, line {line}: the cell holds a line break; "
                        "the firmware would take it as two lines")
    if cell.strip(" \t") in COMMANDS:
        raise DataError(f"{path}, line {line}: the cell is {cell.strip()!r}, one of the "
                        "firmware's commands, not a value")
    return cell.encode(*ENCODING)


def read_series(path: str, column: str | None = None) -> Series:
    """The data lines of `path`'s column, ready to send."""
    records = _records(path)
    if not records:
        raise DataError(f"{path} is empty")
    first = records[0][1]
    has_header = any(cell.strip() for cell in first) and not any(_is_number(c) for c in first)
    header = first if has_header else None
    data = records[1:] if has_header else records
    width = len(first) if has_header else max(len(cells) for _, cells in records)
    index = _column_index(path, header, width, column)

    cells = []
    for line, record in data:
        if record == [""]:
            cells.append(b"")  # a blank line: an empty cell in any column
            continue
        if index >= len(record):
            raise DataError(f"{path}, line {line}: {len(record)} cell(s), no column {index + 1}")
        cells.append(_checked_cell(path, line, record[index]))
    if header is not None:
        name = header[index] if header[index].strip() else f"column {index + 1}"
    else:
        name = f"column {index + 1}" if width > 1 else ""
    return Series(path, name, has_header, cells)
