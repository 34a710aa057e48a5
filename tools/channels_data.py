"""Several columns of a data file sent together, to a stream firmware of as
many channels (LARKSPUR_STREAM_CHANNELS).

    --column flow,prec,temp      the columns, each named as one would be (by its
                                 header or its 1-based number), in the order given

A data line is the row's cells, comma-separated, in that order.  A cell that
is empty or NA (R's missing value) goes as an empty cell, no value in that
channel; a blank line as a row of empty cells.  Any other cell goes as it
stands (blanks, text and all), for the firmware to judge, as one column's do.
Refused, with a message naming the line: a cell holding a comma (it would be
two values), a line break, or one of the firmware's commands; a column named
twice.  A text that is a column's header whole ("rain, mm") names that one
column.  One column is read as tools/stream_data.py reads it.
"""

from __future__ import annotations

from dataclasses import dataclass

import stream_data
from stream_data import DataError, Series

MISSING = ("", "NA")  # a cell sent empty: no value in its channel


@dataclass(frozen=True)
class Columns(Series):
    """Several columns as the data lines to send."""
    columns: tuple[str, ...] = ()  # each column's name, in the order sent


def channels(series: Series) -> int:
    """The values a data line has: the firmware's channels it needs."""
    return len(series.columns) if isinstance(series, Columns) else 1


def _names(header: list[str] | None, column: str | None) -> list[str | None]:
    """The columns asked for: one, or several named together, unless the whole
    text is a column's header."""
    if column is None or "," not in column or (header is not None and column in header):
        return [column]
    return [name.strip() for name in column.split(",")]


def read_series(path: str, column: str | None = None) -> Series:
    """The data lines of `path`'s column, or of several columns together, ready to send."""
    records = stream_data._records(path)
    if not records:
        raise DataError(f"{path} is empty")
    first = records[0][1]
    has_header = any(cell.strip() for cell in first) and not any(stream_data._is_number(c) for c in first)
    header = first if has_header else None
    names = _names(header, column)
    if len(names) == 1:
        return stream_data.read_series(path, column)
    width = len(first) if has_header else max(len(cells) for _, cells in records)
    indices = [stream_data._column_index(path, header, width, name) for name in names]
    if len(set(indices)) < len(indices):
        raise DataError(f"--column {column}: a column named twice")

    cells = []
    for line, record in records[1:] if has_header else records:
        if record == [""]:
            cells.append(b",".join([b""] * len(indices)))  # a blank line: no value in any column
            continue
        if max(indices) >= len(record):
            raise DataError(f"{path}, line {line}: {len(record)} cell(s), no column {max(indices) + 1}")
        row = []
        for index in indices:
            cell = record[index]
            if cell.strip(" \t") in MISSING:
                cell = ""
            elif "," in cell:
                raise DataError(f"{path}, line {line}: the cell {cell!r} holds a comma; "
                                "the firmware would take it as two values")
            row.append(stream_data._checked_cell(path, line, cell))
        cells.append(b",".join(row))
    columns = tuple(header[i] if header is not None and header[i].strip() else f"column {i + 1}" for i in indices)
    return Columns(path, ", ".join(columns), has_header, cells, columns)
