// The monitor pages' writers, checked as text: the automation, PID and phase bodies and their
// JSON data, with and without a scheduler.
#include <gtest/gtest.h>

#include "machine/zrf_pid.h"
#include "monitors_fixture.h"

using namespace montest;

namespace {

// The expected page row: a 150-pixel label cell and an empty value cell with id "l<id>", which the
// JSON data later fills.
std::string Row(const char* label, int id, int width = 90) {
    return std::string("<tr><td style='width:150px;'>") + label + "</td><td style='width:" + std::to_string(width) +
           "px;' id='l" + std::to_string(id) + "'></td></tr>\r\n";
}

// The six fixed rows take ids 0 to 5. Every following row, blank and title rows included, uses up
// the next id. That is why Total SDO is 8 after the blank (6) and PDO title (7).
const std::string kHead = Row("Slow Counter Threshold:", 0) + Row("Slow Cycles Counter:", 1) +
                          Row("Fast Cycles Counter:", 2) + Row("Average Cycle Time:", 3) +
                          Row("Max Average Cycle Time:", 4) + Row("Max Absolute Cycle Time:", 5);
const std::string kBlank = "<tr><td colspan=2>&nbsp;</td></tr>\r\n";
const std::string kPdoTitle =
    "<tr><td class='title' colspan=2>---------------- PDO/SDO monitor ( Tx / Rx ) "
    "---------------------</td></tr>\r\n";
const std::string kAdsTitle =
    "<tr><td class='title' colspan=2>----------------  ADS monitor ( Tx / Rx ) ---------------------</td></tr>\r\n";

// One JSON element whose id carries the same "l" prefix as the page's cells. Every element except
// the last is followed by a comma.
std::string Pair(int id, const std::string& value, bool last = false) {
    return "{ \"id\" : \"l" + std::to_string(id) + "\", \"val\" : \"" + value + "\" }" + (last ? "" : ",") + "\r\n";
}
// Wraps the elements in the "pair" array, with CRLF line ends as the writers produce them.
std::string Json(const std::string& pairs) {
    return "{\r\n\r\n  \"pair\": [" + pairs + "\r\n  ]\r\n}";
}

}  // namespace

TEST_F(MonitorTest, WithoutSchedulerThePagesHaveTheirFixedRowsAndNoData) {
    Page html;
    autoMonitor.WriteHtml(&html);
    EXPECT_EQ(html.Body(), "<table><tbody>\r\n" + kHead + kBlank + kPdoTitle + Row("Total SDO:", 8) +
                               Row("Total PDO:", 9) + kBlank + kAdsTitle + Row("Total tx/rx:", 12) +
                               Row("Tx- Avg / Peak:", 13) + "</tbody></table>\r\n");
    Page json;
    autoMonitor.WriteJson(&json);
    // Without a scheduler WriteJson writes nothing at all, and the page keeps its default content
    // type.
    EXPECT_EQ(json.OutputLength(), 0);
    EXPECT_STREQ(json.ContentType(), "text/html");  // not even the content type
    Page pid;
    // WritePidJson sets the JSON content type even when it writes no data.
    autoMonitor.WritePidJson(&pid, 0);
    EXPECT_STREQ(pid.ContentType(), "application/json");
    EXPECT_EQ(pid.OutputLength(), 0);
    // A scheduler that has not run a cycle gives no data either.
    Scheduler().cycleCount = 0;
    Page early;
    autoMonitor.WriteJson(&early);
    EXPECT_EQ(early.OutputLength(), 0);
    // After its first cycle, without PID loops, drivers or a soft PLC: the ids of the rows above.
    Scheduler().cycleCount = 1;
    Page first;
    autoMonitor.WriteJson(&first);
    // The last element, empty and one id past the last row, closes the list. Id 13, "Tx- Avg /
    // Peak:", gets no value because there is no soft PLC.
    EXPECT_EQ(first.Text(), Json(Pair(0, "2 ms") + Pair(1, "3 (1%)") + Pair(2, "4 (2%)") + Pair(3, "   1.50 ms") +
                                 Pair(4, "   2.25 ms") + Pair(5, "   3.12 ms") + Pair(8, "     5 / 6") +
                                 Pair(9, "     70 / 80") + Pair(12, "     9 / 10") + Pair(14, "", true)));
}

TEST_F(MonitorTest, TwoPidLoopsDriversAndASoftPlcGiveTheirRowsAndIds) {
    // The second name holds <, > and ", which the page shows escaped as &lt;, &gt; and &quot;.
    ZRFpid a("Tension"), b("<Web> \"B\"");
    a.Kp = 1.5;
    a.Ki = 0.25;
    a.Kff = 2;
    a.error = 0.5;
    a.I = -1;
    a.outputPercent = 42.4;
    a.P = 0.75;
    a.feedForward = 3;
    // 12345 ticks is 1.2345 ms, shown with two decimals as "1.23 ms".
    a.loopTicks = 12345;  // 1.2345 ms
    Driver("Axis<1>");
    Driver("PLC", ACC_TYPE_PLC);
    Driver("Remote", ACC_TYPE_MODBUS);
    ZRFauto& s = Scheduler();
    // The counters are indexed by driver: 0 is Axis<1> and 2 is Remote. The PLC driver at index 1
    // gets row 15 but no element.
    s.driverPdoSent[0] = 11;
    s.driverPdoReceived[0] = 12;
    s.driverPdoSent[2] = 31;
    s.driverPdoReceived[2] = 32;
    // With one soft PLC, plcStats_[0] and [1] become the "7 / 99" value of Tx- Avg / Peak (id 20).
    plcs_ = 1;
    plcStats_[0] = 7;
    plcStats_[1] = 99;

    Page html;
    autoMonitor.WriteHtml(&html);
    const std::string pidTitle =
        "<tr><td class='title' colspan=2>-------------------------- PID monitor "
        "-----------------------------</td></tr>\r\n";
    // Each loop row is followed by two rows with ids loop id × 100 + 1 and + 2, e.g. 801 and 802
    // for Tension at 8. These do not use up ids of the main sequence, so the second loop is 9.
    EXPECT_EQ(html.Body(),
              "<table><tbody>\r\n" + kHead + kBlank + pidTitle + Row("Tension:", 8) +
                  "<tr><td id='l801' style='width:150px;' colspan=2>Kp=1.500 Ki=0.250 Kff=2.000</td></tr>\r\n"
                  "<tr><td id='l802' style='width:150px;' colspan=2>Err=0.500 Int.=-1.000</td></tr>\r\n" +
                  Row("&lt;Web&gt; &quot;B&quot;:", 9) +
                  "<tr><td id='l901' style='width:150px;' colspan=2>Kp=0.000 Ki=0.000 Kff=0.000</td></tr>\r\n"
                  "<tr><td id='l902' style='width:150px;' colspan=2>Err=0.000 Int.=0.000</td></tr>\r\n" +
                  kBlank + kPdoTitle + Row("Total SDO:", 12) + Row("Total PDO:", 13) + Row("Axis&lt;1&gt;:", 14) +
                  Row("PLC (shm):", 15) + Row("Remote (mbus):", 16) + kBlank + kAdsTitle +
                  Row("Total tx/rx:", 19) + Row("Tx- Avg / Peak:", 20) + "</tbody></table>\r\n");

    Page json;
    autoMonitor.WriteJson(&json);
    EXPECT_STREQ(json.ContentType(), "application/json");
    // The soft PLC's driver has a row on the page and no value here.
    EXPECT_EQ(json.Text(), Json(Pair(0, "2 ms") + Pair(1, "3 (1%)") + Pair(2, "4 (2%)") + Pair(3, "   1.50 ms") +
                                Pair(4, "   2.25 ms") + Pair(5, "   3.12 ms") + Pair(8, "   1.23 ms") +
                                Pair(801, "Err:0.500 Out:42%") + Pair(802, "Prop:0.750 Int:-1.000 FF:3.000") +
                                Pair(9, "   0.00 ms") + Pair(901, "Err:0.000 Out:0%") +
                                Pair(902, "Prop:0.000 Int:0.000 FF:0.000") + Pair(12, "     5 / 6") +
                                Pair(13, "     70 / 80") + Pair(14, "     11 / 12") + Pair(16, "     31 / 32") +
                                Pair(19, "     9 / 10") + Pair(20, "     7 / 99") + Pair(21, "", true)));

    // One loop's data; an index out of range gives an empty list.
    a.setPoint = 10;
    a.scaledInput = 55.55;
    Page one;
    autoMonitor.WritePidJson(&one, 0);
    EXPECT_EQ(one.Text(), Json(Pair(0, "   10.000") + Pair(1, "   55.5%") + Pair(2, "   0.500") + Pair(3, "   42%") +
                               Pair(4, "   0.750") + Pair(5, "   -1.000") + Pair(6, "   3.000") +
                               Pair(7, "   1.500") + Pair(8, "   0.250") + Pair(9, "   2.000") +
                               Pair(10, "   1.23 ms", true)));
    // Index 2 is one past the two loops, 5 is further past them, and -1 is negative; each gives
    // the empty list with no elements.
    for (const int index : {5, 2, -1}) {
        Page none;
        autoMonitor.WritePidJson(&none, index);
        EXPECT_EQ(none.Text(), "{\r\n\r\n  \"pair\": [\r\n  ]\r\n}") << index;
    }
    Page pidHtml;
    autoMonitor.WritePidHtml(&pidHtml, 0);
    // The PID page's rows are 120 pixels wide and take ids 0 to 10, the same ids WritePidJson
    // fills.
    EXPECT_EQ(pidHtml.Body(), "<table><tbody>\r\n" + Row("Set point:", 0, 120) + Row("IN %:", 1, 120) +
                                  Row("Error:", 2, 120) + Row("OUT %:", 3, 120) + Row("Prop.:", 4, 120) +
                                  Row("Integr.:", 5, 120) + Row("Feed forward:", 6, 120) + Row("Kp:", 7, 120) +
                                  Row("Ki:", 8, 120) + Row("Kff:", 9, 120) + Row("Loop ms:", 10, 120) +
                                  "</tbody></table>\r\n");
}

TEST_F(MonitorTest, PhasePageTogglesLogsAndEscapesItsTexts) {
    ZRFphase first("Feed", "Idle", "Say \"hi\"\\now", nullptr), second("<Cut>", "Open", "Closed", nullptr);
    // Set(1) makes the first phase show its third text, "Say \"hi\"\\now". The second phase, never
    // set, shows "Open".
    first.Set(1);
    ZRFphaseMonitor::ToggleLog(1);  // the page's "toggle_log=1": the second phase
    // -1 and 2 lie outside the two phases; the checks below show neither phase was toggled by
    // them.
    ZRFphaseMonitor::ToggleLog(-1);
    ZRFphaseMonitor::ToggleLog(2);
    EXPECT_FALSE(first.log);
    EXPECT_TRUE(second.log);
    Page html;
    phaseMonitor.WriteHtml(&html);
    // The LOG cell's class is "on" or "off" following the phase's log flag. Its click requests
    // toggle_log with the row index and the custom header, then reloads the page.
    auto phaseRow = [](const char* name, int i, const char* state) {
        return std::string("<tr>\r\n<td style='width:150px;'>") + name + ":</td>\r\n" +
               "<td style='width:130px; text-align:left;' id='l" + std::to_string(i) + "'></td>\r\n" +
               "<td class='" + state + "' onclick='var x = new XMLHttpRequest(); x.open(\"GET\", \"phase_monitor?toggle_log=" +
               std::to_string(i) + "\"); x.setRequestHeader(\"X-Varnolt-Request\", \"1\"); x.onloadend = function() { "
               "location.replace(\"phase_monitor\"); }; x.send();'>&nbsp;LOG&nbsp;</td>\r\n</tr>\r\n";
    };
    EXPECT_EQ(html.Body(), "<table><tbody>\r\n" + phaseRow("Feed", 0, "off") + phaseRow("&lt;Cut&gt;", 1, "on") +
                               "</tbody></table>\r\n");
    Page json;
    phaseMonitor.WriteJson(&json);
    // Quotes and backslashes in a state text are escaped for JSON, and an empty element one id
    // past the phases closes the list.
    EXPECT_EQ(json.Text(), Json(Pair(0, "Say \\\"hi\\\"\\\\now") + Pair(1, "Open") + Pair(2, "", true)));
    ZRFphaseMonitor::SetLog(0, true);
    // Index 7 is past both phases; only the first phase's flag set by index 0 is checked.
    ZRFphaseMonitor::SetLog(7, true);
    EXPECT_TRUE(first.log);
}
