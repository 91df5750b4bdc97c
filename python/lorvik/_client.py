"""The cold paths of the Client and Future classes, kept in Python: the
notebook cards and the dictionaries of the scheduler's state. The extension
module gives the raw parts (`Client._cluster_totals`, `Client._scheduler_state`)
and these are attached to its classes when the package is imported."""

_TASK_FIELDS = (
    "key",
    "state",
    "who_wants",
    "who_has",
    "waiters",
    "dependencies",
    "dependents",
    "processing_on",
    "nbytes",
)
_WORKER_FIELDS = (
    "address",
    "processing",
    "has_what",
    "nthreads",
    "cpu_percent",
    "memory_total",
    "memory_used",
    "data_count",
    "spilled_count",
    "spilled_bytes",
    "executing_count",
    "last_seen_secs",
)

_ESCAPES = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"})


def _html_escape(text):
    return text.translate(_ESCAPES)


def _memory_text(n):
    """Bytes as the card shows them: B, then KiB and MiB with one decimal,
    GiB and TiB with two (correctly rounded, ties to even)."""
    if n < 1024:
        return f"{n} B"
    if n < 1 << 20:
        return f"{n / 1024:.1f} KiB"
    if n < 1 << 30:
        return f"{n / (1 << 20):.1f} MiB"
    if n < 1 << 40:
        return f"{n / (1 << 30):.2f} GiB"
    return f"{n / (1 << 40):.2f} TiB"


def get_scheduler_state(self, keys=None, workers=None):
    """Get structured scheduler state"""
    tasks, worker_records = self._scheduler_state(keys, workers)
    return {
        "tasks": [dict(zip(_TASK_FIELDS, t)) for t in tasks],
        "workers": [dict(zip(_WORKER_FIELDS, w)) for w in worker_records],
    }


def future_repr_html(self):
    done = self.done
    return (
        '<div style="font-family: monospace; padding: 4px 8px; border: 1px solid #d0d7de; border-radius: 6px; '
        'display: inline-block; background: #f6f8fa;"><span style="font-weight: 600;">lorvik.Future</span>'
        f'&nbsp;<span style="color: {"#1a7f37" if done else "#6e7781"}; font-weight: 600;">'
        f'{"finished" if done else "pending"}</span>&nbsp;<span style="color: #57606a;">key=</span>'
        f"{_html_escape(self.key)}</div>"
    )


_STATS_OPEN = (
    '<div class="lorvik-client-stats" style="display: flex; flex-wrap: wrap; gap: 12px 22px; margin: 4px 0 14px 0;">'
)
_STATS_CLOSE = "</div>"
_BUTTON_OPEN = '<a class="lorvik-client-dashboard-button" href="'
_BUTTON_CLOSE = (
    '" target="_blank" rel="noopener noreferrer" aria-label="Open Lorvik dashboard" style="display: inline-flex; '
    "align-items: center; gap: 5px; background: var(--jp-brand-color1, #1976d2); color: #fff; border: 1px solid "
    "rgba(0, 0, 0, 0.16); box-shadow: 0 1px 2px rgba(0, 0, 0, 0.16); padding: 8px 14px; border-radius: 7px; "
    'text-decoration: none; font-size: 14px; line-height: 1.2; font-weight: 700; white-space: nowrap;">'
    "Dashboard &#8599;</a>"
)
_CARD_OPEN = (
    '<div class="lorvik-client-card" style="display: inline-block; box-sizing: border-box; width: 100%; '
    "max-width: 520px; min-width: 280px; font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif; "
    "font-size: 13px; line-height: 1.55; color: var(--jp-content-font-color1, #1f2328); background: "
    "var(--jp-layout-color1, #ffffff); border: 1px solid var(--jp-border-color2, #d0d7de); border-radius: 8px; "
    'padding: 15px 18px 16px 18px;"><div style="display: flex; align-items: center; justify-content: '
    'space-between; flex-wrap: wrap; gap: 12px 18px; margin-bottom: 14px;"><span style="font-weight: 700; '
    'font-size: 15px;">lorvik.Client</span>'
)
_CARD_HEADER_CLOSE = "</div>"
_SCHEDULER_OPEN = (
    '<div class="lorvik-client-scheduler" style="display: flex; align-items: baseline; gap: 7px; min-width: 0; '
    'color: var(--jp-content-font-color2, #57606a); font-size: 11.5px;"><span style="flex: 0 0 auto;">'
    'Scheduler</span><code title="'
)
_SCHEDULER_MIDDLE = (
    '" style="display: block; flex: 1 1 auto; min-width: 0; overflow: hidden; text-overflow: ellipsis; '
    "user-select: all; cursor: text; white-space: nowrap; font-family: ui-monospace, SFMono-Regular, Menlo, "
    'Consolas, monospace; font-size: 11.5px; line-height: 1.3; color: var(--jp-content-font-color2, #57606a);">'
)
_SCHEDULER_CLOSE = "</code></div></div>"
_STAT_OPEN = (
    '<div style="display: inline-flex; flex-direction: column; gap: 2px; min-width: 82px; padding: 2px 0;">'
    '<span style="font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: 16px; '
    'line-height: 1.15; font-weight: 700; white-space: nowrap;">'
)
_STAT_LABEL = '</span><span style="color: var(--jp-content-font-color2, #57606a); font-size: 11.5px; white-space: nowrap;">'
_STAT_CLOSE = "</span></div>"


def client_repr_html(self):
    """Rich repr for Jupyter / IPython. Renders an HTML card: a header with
    a prominent Dashboard button (when known), compact cluster size stats,
    and a low-emphasis clipped scheduler address. Cluster size is pulled via
    `QuerySchedulerState`.

    Colors are driven by JupyterLab's CSS variables (with light fallbacks)
    so the card inherits the notebook's light/dark theme instead of forcing
    one. The query is bounded by a 1 s timeout, so an unreachable scheduler
    degrades to a header-and-scheduler card (no cluster stats) rather than
    hanging Jupyter."""
    stats = ""
    totals = self._cluster_totals()
    if totals is not None:
        workers, cores, memory = totals
        cells = ((str(workers), "Workers"), (str(cores), "Cores"), (_memory_text(memory), "Memory"))
        stats = _STATS_OPEN + "".join(_STAT_OPEN + v + _STAT_LABEL + label + _STAT_CLOSE for v, label in cells)
        stats += _STATS_CLOSE
    url = self.dashboard_address
    button = _BUTTON_OPEN + _html_escape(url) + _BUTTON_CLOSE if url is not None else ""
    address = _html_escape(self.scheduler_address)
    return (
        _CARD_OPEN
        + button
        + _CARD_HEADER_CLOSE
        + stats
        + _SCHEDULER_OPEN
        + address
        + _SCHEDULER_MIDDLE
        + address
        + _SCHEDULER_CLOSE
    )


# Set whole rather than written as a docstring, whose indentation the
# interpreter keeps or strips depending on its version.
future_repr_html.__doc__ = (
    "Rich repr for Jupyter / IPython. Tiny pill-styled card showing key\n"
    "and status; status pill is colored so a glance distinguishes\n"
    "finished (green) from pending (gray) in a column of futures."
)


def attach(client_class, future_class):
    client_class.get_scheduler_state = get_scheduler_state
    client_class._repr_html_ = client_repr_html
    future_class._repr_html_ = future_repr_html
