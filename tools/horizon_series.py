"""The real series that tools/stream-horizon judges forecasts further ahead by.

Sources of several columns measured together, weather and other sensors
above all, that Debian packages put on disk (read without network, as
tools/quality_series.py reads its series, with its machinery: converted once
into build/quality-data/, refused when a count of lines or numbers changes).
The device is univariate: each column is a series of its own, a channel,
sent to the firmware alone.  Each source says the samples a season has where
one is known (for the seasonal naive forecast), or None.

  iceriver     Icelandic rivers, daily 1972-1974 (tseries' ice.river): the flows
               of the Vatnsdalsa and the Jokulsa Eystri, precipitation, temperature
  seattle      Seattle weather, daily 2012-2015 (vega_datasets): highest and lowest
               temperature, precipitation, wind
  airquality   New York air quality, daily May to September 1973 (R's datasets):
               ozone, solar radiation, wind, temperature; gaps in the first two
  campylobacter  Germany, weekly 2002-2011 (surveillance's campyDE): cases of
               campylobacteriosis and the absolute humidity; a year of 52 weeks
  nino         sea surface temperature, monthly 1950-1999 (tseries' nino): the
               Niño 3 and Niño 3.4 regions; a year of 12 months
  seatbelts    UK roads, monthly 1969-1984 (R's Seatbelts): drivers killed or
               seriously injured, front and rear seat passengers, distance driven,
               the petrol price, van drivers killed; a year of 12 months
  eustock      European stock indices, daily closes 1991-1998 (R's EuStockMarkets):
               DAX, SMI, CAC, FTSE
  macro        the US economy, quarterly 1959-2009 (statsmodels' macrodata, seasonally
               adjusted): real GDP, consumption and investment, prices, unemployment,
               the T-bill rate

tseries comes with r-cran-forecast (which needs it); the other packages are
those of make stream-quality.
"""

from __future__ import annotations

from dataclasses import dataclass

import quality_series as qs
from quality_series import R, Csv, Series


@dataclass(frozen=True)
class Source:
    key: str  # how --series names it (and every channel in it)
    name: str
    package: str
    season: int | None  # samples a season, where one is known
    channels: tuple[Series, ...]  # each channel's key is "SOURCE.COLUMN"


TS = "r-cran-tseries"
SV = "r-cran-surveillance"


def _r_columns(key: str, package: str, columns: dict[str, tuple[str, int, int]]) -> tuple[Series, ...]:
    """Channels that an R expression each gives: column -> (expression, data lines, numbers)."""
    return tuple(Series(f"{key}.{column}", column, package, R(expression), lines, samples)
                 for column, (expression, lines, samples) in columns.items())


def _csv_columns(key: str, package: str, path: str, columns: dict[str, tuple[int, int]]) -> tuple[Series, ...]:
    return tuple(Series(f"{key}.{column}", column, package, Csv(path, column), lines, samples)
                 for column, (lines, samples) in columns.items())


def _ice(column: str) -> str:
    return qs._r_data("tseries", "ice.river", f'ice.river[, "{column}"]')


SOURCES = [
    Source("iceriver", "Icelandic rivers (daily)", TS, None, _r_columns("iceriver", TS, {
        "flow.vat": (_ice("flow.vat"), 1096, 1096), "flow.jok": (_ice("flow.jok"), 1096, 1096),
        "prec": (_ice("prec"), 1096, 1096), "temp": (_ice("temp"), 1096, 1096)})),
    Source("seattle", "Seattle weather (daily)", "python3-vega-datasets", None,
           _csv_columns("seattle", "python3-vega-datasets", f"{qs.VEGA}/seattle-weather.csv", {
               "temp_max": (1461, 1461), "temp_min": (1461, 1461), "precipitation": (1461, 1461),
               "wind": (1461, 1461)})),
    Source("airquality", "New York air quality (daily, gaps)", qs.RB, None, _r_columns("airquality", qs.RB, {
        "Ozone": ("datasets::airquality$Ozone", 153, 116), "Solar.R": ("datasets::airquality$Solar.R", 153, 146),
        "Wind": ("datasets::airquality$Wind", 153, 153), "Temp": ("datasets::airquality$Temp", 153, 153)})),
    Source("campylobacter", "campylobacteriosis and humidity, Germany (weekly)", SV, 52,
           _r_columns("campylobacter", SV, {
               "case": (qs._r_data("surveillance", "campyDE", "campyDE$case"), 522, 522),
               "hum": (qs._r_data("surveillance", "campyDE", "campyDE$hum"), 522, 521)})),
    Source("nino", "sea surface temperature, Niño regions (monthly)", TS, 12, _r_columns("nino", TS, {
        "nino3": (qs._r_data("tseries", "nino", "nino3"), 598, 598),
        "nino3.4": (qs._r_data("tseries", "nino", "nino3.4"), 598, 598)})),
    Source("seatbelts", "UK road casualties (monthly)", qs.RB, 12, _r_columns("seatbelts", qs.RB, {
        column: (f'datasets::Seatbelts[, "{column}"]', 192, 192)
        for column in ("drivers", "front", "rear", "kms", "PetrolPrice", "VanKilled")})),
    Source("eustock", "European stock indices (daily closes)", qs.RB, None, _r_columns("eustock", qs.RB, {
        column: (f'datasets::EuStockMarkets[, "{column}"]', 1860, 1860) for column in ("DAX", "SMI", "CAC", "FTSE")})),
    Source("macro", "US economy (quarterly, seasonally adjusted)", qs.SM, None,
           _csv_columns("macro", qs.SM, f"{qs.STATSMODELS}/macrodata/macrodata.csv", {
               column: (203, 203) for column in ("realgdp", "realcons", "realinv", "cpi", "unemp", "tbilrate")})),
]

CHANNELS = [channel for source in SOURCES for channel in source.channels]
SOURCE_OF = {channel.key: source for source in SOURCES for channel in source.channels}


def select(keys: list[str] | None) -> list[Series]:
    """The channels named, by a source's key (all its channels) or a channel's
    ("seattle.wind"), any case, in the list's order; for None every channel."""
    if keys is None:
        return list(CHANNELS)
    sources = {s.key.lower(): s for s in SOURCES}
    channels = {c.key.lower(): c for c in CHANNELS}
    unknown = [k for k in keys if k.lower() not in sources and k.lower() not in channels]
    if unknown:
        raise qs.SeriesError(f"no source or channel {', '.join(repr(k) for k in unknown)}; the sources are "
                             f"{', '.join(s.key for s in SOURCES)} (a channel: SOURCE.COLUMN, e.g. seattle.wind)")
    wanted = {k.lower() for k in keys}
    return [c for c in CHANNELS if c.key.lower() in wanted or SOURCE_OF[c.key].key.lower() in wanted]
