"""The real series that tools/stream-quality judges the stream firmware by.

Every series is data that a Debian (bookworm) package puts on disk, read
without network.  Each has a key (for --series), a name saying its kind, the
package, how it is read, and how many data lines and samples it has:

  Csv      a CSV file's column, sent to the firmware as the file has it
  R        an R expression (Rscript) giving the values; converted once into
           a file of one value a line (NA as an empty line, which the
           firmware rejects and counts as a gap)
  Loader   a small Python function giving the values, converted the same way

Converted files go to a cache directory (build/quality-data/ by default),
named after the key and a hash of how they are made; nothing taken from a
package is kept in the repository.  A file whose count of data lines or
samples differs from the one listed here is refused: the package has changed,
and the table would no longer compare like with like.

Labelled series (LABELLED) are real series whose events are known from
outside the values: the data set's own label column or the date its
documentation gives.  Each label is the first and last sample (1-based) of
an event, and the comment beside it says where it comes from; a change that
lasts runs to the series' end.  The events table of tools/stream-quality
scores the firmware's flags against them.

The packages (installed sizes, Debian 12, without recommended packages):
python3-statsmodels 22 MiB (needed by the benchmark anyway), python3-scipy 61
MiB (a dependency of statsmodels), python3-vega-datasets 0.9 MiB, r-base-core
41 MiB, r-cran-forecast 1.9 MiB (with the R packages it needs, 68 MiB),
r-cran-strucchange 1.1 MiB (with r-cran-sandwich 1.8 MiB), r-cran-surveillance
6.6 MiB (with the R packages it needs, 20 MiB).
"""

from __future__ import annotations

import csv
import hashlib
import math
import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from typing import Callable

STATSMODELS = "/usr/lib/python3/dist-packages/statsmodels/datasets"
VEGA = "/usr/lib/python3/dist-packages/vega_datasets/_data"
RSCRIPT = "Rscript"

# Writes the values of the expression in argument 1, one a line, to the file in
# argument 2: as R prints them (15 significant digits), NA as an empty line.
R_PROGRAM = ("a <- commandArgs(TRUE); "
             "x <- as.numeric(eval(parse(text = a[1]))); "
             "writeLines(ifelse(is.na(x), '', as.character(x)), a[2])")


class SeriesError(Exception):
    """A series cannot be read as listed; the message says why."""


@dataclass(frozen=True)
class Csv:
    path: str
    column: str  # by its header, or its number from 1

    def describe(self) -> str:
        return f"{self.path}, column {self.column}"


@dataclass(frozen=True)
class R:
    expression: str

    def describe(self) -> str:
        return f"Rscript: {self.expression}"


@dataclass(frozen=True)
class Loader:
    function: Callable[[], list[float | None]]  # None: a gap
    description: str

    def describe(self) -> str:
        return self.description


@dataclass(frozen=True)
class Series:
    key: str  # how --series names it
    name: str  # the table's row: the series and its kind
    package: str  # the Debian package that ships it
    source: Csv | R | Loader
    lines: int  # data lines sent to the firmware
    samples: int  # of which numbers (the rest are gaps)


def _elnino() -> list[float | None]:
    """Monthly sea surface temperature: the file has a year a row, a month a column."""
    with open(os.path.join(STATSMODELS, "elnino", "elnino.csv"), newline="") as f:
        rows = list(csv.reader(f))[1:]
    return [float(cell) for row in rows for cell in row[1:]]


def _electrocardiogram() -> list[float | None]:
    """The first ten seconds (3600 samples at 360 Hz) of scipy's electrocardiogram, in mV."""
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # scipy.misc is deprecated; its data is on disk
        from scipy.misc import electrocardiogram

        return [float(v) for v in electrocardiogram()[:3600]]


SM = "python3-statsmodels"
RB = "r-base-core"
FC = "r-cran-forecast"

SERIES = [
    Series("sunspots", "sunspots (yearly)", SM,
           Csv(f"{STATSMODELS}/sunspots/sunspots.csv", "SUNACTIVITY"), 309, 309),
    Series("elec_equip", "elec_equip (monthly)", SM,
           Csv(f"{STATSMODELS}/elec_equip/elec_equip.csv", "2"), 257, 257),
    Series("co2", "co2 (weekly)", SM, Csv(f"{STATSMODELS}/co2/co2.csv", "co2"), 2284, 2225),
    Series("nile", "Nile flow (yearly, short)", SM,
           Csv(f"{STATSMODELS}/nile/nile.csv", "volume"), 100, 100),
    Series("lynx", "lynx trappings (yearly, short)", RB, R("datasets::lynx"), 114, 114),
    Series("lakehuron", "Lake Huron level (yearly, drifting)", RB,
           R("datasets::LakeHuron"), 98, 98),
    Series("discoveries", "discoveries (yearly counts, noisy)", RB,
           R("datasets::discoveries"), 100, 100),
    Series("treering", "tree rings (yearly, long)", RB, R("datasets::treering"), 7980, 7980),
    Series("realgdp", "US real GDP (quarterly, trend)", SM,
           Csv(f"{STATSMODELS}/macrodata/macrodata.csv", "realgdp"), 203, 203),
    Series("tbilrate", "US T-bill rate (quarterly, interest rate)", SM,
           Csv(f"{STATSMODELS}/macrodata/macrodata.csv", "tbilrate"), 203, 203),
    Series("ukgas", "UK gas use (quarterly, seasonal)", RB, R("datasets::UKgas"), 108, 108),
    Series("airpassengers", "air passengers (monthly, seasonal)", RB,
           R("datasets::AirPassengers"), 144, 144),
    Series("nottem", "Nottingham temperature (monthly, seasonal)", RB,
           R("datasets::nottem"), 240, 240),
    Series("wineind", "wine sales (monthly, noisy)", FC, R("forecast::wineind"), 176, 176),
    Series("elnino", "El Niño sea temperature (monthly)", SM,
           Loader(_elnino, f"{STATSMODELS}/elnino/elnino.csv, the months of each year in turn"),
           732, 732),
    Series("sunspot.month", "sunspots (monthly, long)", RB,
           R("datasets::sunspot.month"), 3177, 3177),
    Series("dax", "DAX index (daily, prices)", RB,
           R('datasets::EuStockMarkets[, "DAX"]'), 1860, 1860),
    Series("gold", "gold price (daily, gaps)", FC, R("forecast::gold"), 1108, 1074),
    Series("seattle", "Seattle highest temperature (daily)", "python3-vega-datasets",
           Csv(f"{VEGA}/seattle-weather.csv", "temp_max"), 1461, 1461),
    Series("taylor", "electricity demand (half-hourly, long)", FC,
           R("forecast::taylor"), 4032, 4032),
    Series("wwwusage", "server users (per minute, short)", RB,
           R("datasets::WWWusage"), 100, 100),
    Series("ecg", "electrocardiogram (360 Hz)", "python3-scipy",
           Loader(_electrocardiogram, "scipy.misc.electrocardiogram(), its first 3600 samples"),
           3600, 3600),
]



@dataclass(frozen=True)
class Labelled:
    series: Series
    events: tuple[tuple[int, int], ...]  # each event's first and last sample, 1-based
    labels: str  # what the events are, in a few words (the table's cell)
    samples_r: str  # an R expression giving the labelled samples' numbers, whence the events


def _r_data(package: str, name: str, column: str) -> str:
    """An R expression for a data set's column, loaded from `package` without attaching it."""
    return (f'local({{data("{name}", package = "{package}", envir = environment()); '
            f'as.vector({column})}})')


SC = "r-cran-strucchange"
SV = "r-cran-surveillance"


def _outbreak(key: str, name: str, first: int, last: int) -> Labelled:
    """One of surveillance's RKI data sets: its weekly cases, 209 of them, and
    the outbreak its column state marks (samples first..last)."""
    return Labelled(Series(key, name, SV, R(_r_data("surveillance", key, f"{key}$observed")), 209, 209),
                    ((first, last),), "an outbreak", _r_data("surveillance", key, f"which({key}$state == 1)"))


LABELLED = [
    # Body temperature of a beaver by telemetry every 10 minutes (Reynolds 1994);
    # the data set's column activ marks "activity outside the retreat": these samples.
    Labelled(Series("beaver1", "beaver 1 body temperature (every 10 minutes)", RB,
                    R("datasets::beaver1$temp"), 114, 114),
             ((54, 54), (68, 68), (80, 80), (83, 83), (86, 86), (114, 114)), "activity outside the retreat",
             "which(datasets::beaver1$activ == 1)"),
    # The second beaver: activ is 1 from sample 39 to the end.
    Labelled(Series("beaver2", "beaver 2 body temperature (every 10 minutes)", RB,
                    R("datasets::beaver2$temp"), 100, 100),
             ((39, 100),), "activity outside the retreat, to the end", "which(datasets::beaver2$activ == 1)"),
    # Monthly drivers killed or seriously injured in Great Britain, 1969-84; the
    # column law is 1 from February 1983 (seat belts compulsory from 31 January
    # 1983, R's documentation of Seatbelts; Harvey and Durbin 1986).
    Labelled(Series("seatbelts", "UK drivers killed or seriously injured (monthly)", RB,
                    R('datasets::Seatbelts[, "drivers"]'), 192, 192),
             ((170, 192),), "seat belt law, to the end", 'which(datasets::Seatbelts[, "law"] == 1)'),
    # The Nile's yearly flow, 1871-1970: "apparent changepoint near 1898" (R's and
    # statsmodels' documentation of the data set, after Cobb 1978), sample 28 on.
    Labelled(next(s for s in SERIES if s.key == "nile"), ((28, 100),), "changepoint near 1898, to the end",
             "which(time(datasets::Nile) >= 1898)"),
    # Delta Air Lines' daily close, 2001-07-31 to 2001-12-31, "before and after
    # the terrorist attacks of 2001-09-11" (strucchange's SP2001): the market
    # reopened on 2001-09-17, sample 30.
    Labelled(Series("dal", "Delta Air Lines share price (daily, 11 September 2001)", SC,
                    R(_r_data("strucchange", "SP2001", 'zoo::coredata(SP2001)[, "DAL"]')), 103, 103),
             ((30, 103),), "the attacks, to the end",
             _r_data("strucchange", "SP2001", 'which(zoo::index(SP2001) > as.Date("2001-09-11"))')),
    # Weekly cases reported to the Robert Koch-Institut (SurvStat), 2001 to 2004,
    # with the outbreaks its epidemiologists defined: the data set's column state
    # (surveillance's RKI data sets s1, s3, m3, h1_nrwrp).
    _outbreak("s1", "Salmonella Oranienburg cases, Germany (weekly)", 42, 53),
    _outbreak("s3", "Salmonella Anatum cases, Germany (weekly)", 125, 154),
    _outbreak("m3", "measles cases, Kreis Leer (weekly)", 46, 61),
    _outbreak("h1_nrwrp", "hepatitis A cases, five districts (weekly)", 159, 177),
]

LABELS = {lab.series.key: lab for lab in LABELLED}
# Every series --series can name: the quality table's, then the labelled ones not among them.
ALL = SERIES + [lab.series for lab in LABELLED if lab.series not in SERIES]

PACKAGES = sorted({s.package for s in ALL})


def select(keys: list[str] | None) -> list[Series]:
    """The series named (by key, any case), in the lists' order; for None the
    quality table's and the labelled ones."""
    if keys is None:
        return list(ALL)
    known = {s.key.lower(): s for s in ALL}
    unknown = [k for k in keys if k.lower() not in known]
    if unknown:
        raise SeriesError(f"no series {', '.join(repr(k) for k in unknown)}; "
                          f"the series are {', '.join(s.key for s in ALL)}")
    wanted = {k.lower() for k in keys}
    return [s for s in ALL if s.key.lower() in wanted]


def installed(package: str) -> bool:
    try:
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                                capture_output=True, text=True, check=False).stdout
    except OSError:
        return False
    return "install ok installed" in status


def missing_packages(series: list[Series]) -> list[str]:
    return sorted({s.package for s in series if not installed(s.package)})


def _converted_path(series: Series, data_dir: str) -> str:
    how = series.source.describe().encode()
    return os.path.join(data_dir, f"{series.key}-{hashlib.sha256(how).hexdigest()[:12]}.txt")


def _write_values(path: str, values: list[float | None]) -> None:
    text = "".join("\n" if v is None or not math.isfinite(v) else f"{v!r}\n" for v in values)
    _write_atomically(path, text.encode())


def _write_atomically(path: str, data: bytes) -> None:
    directory = os.path.dirname(path)
    os.makedirs(directory, exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=".partial-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


def _convert_with_r(expression: str, path: str) -> None:
    if shutil.which(RSCRIPT) is None:
        raise SeriesError(f"{RSCRIPT} not found: install Debian's r-base-core "
                          "(make stream-quality does)")
    directory = os.path.dirname(path)
    os.makedirs(directory, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=directory, prefix=".r-") as scratch:
        out = os.path.join(scratch, "values.txt")
        result = subprocess.run([RSCRIPT, "--vanilla", "-e", R_PROGRAM, expression, out],
                                capture_output=True, text=True, check=False)
        if result.returncode != 0 or not os.path.exists(out):
            raise SeriesError(f"Rscript could not give {expression}:\n{result.stderr.strip()}")
        os.replace(out, path)


def data_file(series: Series, data_dir: str) -> tuple[str, str | None]:
    """(file, column) to send to the firmware; converts the series first if it needs it."""
    source = series.source
    if isinstance(source, Csv):
        if not os.path.exists(source.path):
            raise SeriesError(f"{source.path} not found: install Debian's {series.package}")
        return source.path, source.column
    path = _converted_path(series, data_dir)
    if not os.path.exists(path):
        if isinstance(source, R):
            _convert_with_r(source.expression, path)
        else:
            _write_values(path, source.function())
    return path, None


def labelled_samples(label: Labelled) -> list[int]:
    """The labelled samples' numbers as the data set gives them now (its R expression)."""
    if shutil.which(RSCRIPT) is None:
        raise SeriesError(f"{RSCRIPT} not found: install Debian's r-base-core")
    result = subprocess.run([RSCRIPT, "--vanilla", "-e", "cat(eval(parse(text = commandArgs(TRUE)[1])))",
                             label.samples_r], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise SeriesError(f"Rscript could not give {label.samples_r}:\n{result.stderr.strip()}")
    return [int(n) for n in result.stdout.split()]


def spans(samples: list[int]) -> list[tuple[int, int]]:
    """Runs of consecutive numbers, as (first, last)."""
    runs: list[tuple[int, int]] = []
    for n in samples:
        if runs and n == runs[-1][1] + 1:
            runs[-1] = (runs[-1][0], n)
        else:
            runs.append((n, n))
    return runs


def check_counts(series: Series, cells: list[bytes]) -> None:
    """Refuses data whose count of lines or numbers is not the one listed."""
    numbers = 0
    for cell in cells:
        try:
            numbers += math.isfinite(float(cell))
        except ValueError:
            pass
    if (len(cells), numbers) != (series.lines, series.samples):
        raise SeriesError(
            f"{series.key}: {len(cells)} data lines with {numbers} numbers, where "
            f"{series.lines} lines with {series.samples} numbers were listed "
            f"({series.source.describe()}): has {series.package} changed?")
