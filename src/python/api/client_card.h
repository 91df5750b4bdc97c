// The fixed pieces of the client's notebook card, between which the
// dashboard button, the cluster totals and the scheduler address go.
#pragma once

#include <string_view>

namespace lorvik::python::card {

// Opens a wrapping flex row for the totals. A cell in it is made of kStatOpen, the value,
// kStatLabel, the label and kStatClose; kStatsClose ends the row.
inline constexpr std::string_view kStatsOpen = R"card(<div class="lorvik-client-stats" style="display: flex; flex-wrap: wrap; gap: 12px 22px; margin: 4px 0 14px 0;">)card";
inline constexpr std::string_view kStatsClose = R"card(</div>)card";
// Stops inside the href attribute: the URL follows directly, already escaped for a double-quoted
// attribute, and kButtonClose supplies the closing quote.
inline constexpr std::string_view kButtonOpen = R"card(<a class="lorvik-client-dashboard-button" href=")card";
// noopener keeps the opened page from reaching the notebook through window.opener. The --jp-
// variables follow the JupyterLab theme; where one is undefined the value after its comma applies,
// here #1976d2.
inline constexpr std::string_view kButtonClose = R"card(" target="_blank" rel="noopener noreferrer" aria-label="Open Lorvik dashboard" style="display: inline-flex; align-items: center; gap: 5px; background: var(--jp-brand-color1, #1976d2); color: #fff; border: 1px solid rgba(0, 0, 0, 0.16); box-shadow: 0 1px 2px rgba(0, 0, 0, 0.16); padding: 8px 14px; border-radius: 7px; text-decoration: none; font-size: 14px; line-height: 1.2; font-weight: 700; white-space: nowrap;">Dashboard &#8599;</a>)card";
// Leaves two divs open, the card and its header row. A button appended next lands at the right
// edge through space-between; kCardHeaderClose then ends the header alone.
inline constexpr std::string_view kCardOpen = R"card(<div class="lorvik-client-card" style="display: inline-block; box-sizing: border-box; width: 100%; max-width: 520px; min-width: 280px; font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif; font-size: 13px; line-height: 1.55; color: var(--jp-content-font-color1, #1f2328); background: var(--jp-layout-color1, #ffffff); border: 1px solid var(--jp-border-color2, #d0d7de); border-radius: 8px; padding: 15px 18px 16px 18px;"><div style="display: flex; align-items: center; justify-content: space-between; flex-wrap: wrap; gap: 12px 18px; margin-bottom: 14px;"><span style="font-weight: 700; font-size: 15px;">lorvik.Client</span>)card";
inline constexpr std::string_view kCardHeaderClose = R"card(</div>)card";
// Stops inside the title attribute. The address is written twice, here and as the visible text
// after kSchedulerMiddle, so that the tooltip still shows in full what the ellipsis cuts off.
inline constexpr std::string_view kSchedulerOpen = R"card(<div class="lorvik-client-scheduler" style="display: flex; align-items: baseline; gap: 7px; min-width: 0; color: var(--jp-content-font-color2, #57606a); font-size: 11.5px;"><span style="flex: 0 0 auto;">Scheduler</span><code title=")card";
inline constexpr std::string_view kSchedulerMiddle = R"card(" style="display: block; flex: 1 1 auto; min-width: 0; overflow: hidden; text-overflow: ellipsis; user-select: all; cursor: text; white-space: nowrap; font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: 11.5px; line-height: 1.3; color: var(--jp-content-font-color2, #57606a);">)card";
// Closes the code element, the scheduler row and the card div opened by kCardOpen, so it has to
// come last.
inline constexpr std::string_view kSchedulerClose = R"card(</code></div></div>)card";
inline constexpr std::string_view kStatOpen = R"card(<div style="display: inline-flex; flex-direction: column; gap: 2px; min-width: 82px; padding: 2px 0;"><span style="font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: 16px; line-height: 1.15; font-weight: 700; white-space: nowrap;">)card";
// Ends the value's span and starts the label's, which the cell's column direction puts beneath it.
inline constexpr std::string_view kStatLabel = R"card(</span><span style="color: var(--jp-content-font-color2, #57606a); font-size: 11.5px; white-space: nowrap;">)card";
inline constexpr std::string_view kStatClose = R"card(</span></div>)card";

}  // namespace lorvik::python::card
