// Activity log page: in "live" mode the table follows the debug log feed; in the other modes
// the page only scrolls to the marked line.
var logIndex = 0;
var maxRows = 2048;

function addRow(entry) {
  var row = $("<tr>");
  row.append($("<td>").text(entry.time));
  row.append($("<td>").text(entry.mod));
  var text = $("<td>").text(entry.msg);
  if (entry.msg.indexOf("SetError:") >= 0) text.css("color", "red");
  else if (entry.mod === "A.Loop") text.css("color", "brown");
  row.append(text);
  $("#log_tbody").append(row);
}

function pollLog() {
  $.ajax({ url: "json/logs/debug?index=" + logIndex, dataType: "text" }).done(function(text) {
    if (text.length > 0) {
      var answer = JSON.parse(text);
      var body = document.getElementById("log_tbody");
      var atEnd = body.scrollTop + body.clientHeight >= body.scrollHeight - 4;
      (answer.log || []).forEach(addRow);
      logIndex = answer.count;
      var rows = $("#log_tbody tr");
      if (rows.length > maxRows) rows.slice(0, rows.length - maxRows).remove();
      if (atEnd) body.scrollTop = body.scrollHeight;
    }
  }).always(function() { setTimeout(pollLog, 1000); });
}

function initPage(mode) {
  var body = document.getElementById("log_tbody");
  if (body) body.style.height = Math.max(250, window.innerHeight - 140) + "px";
  if (mode === "live") {
    pollLog();
  } else if (window.location.hash) {
    var target = document.getElementById(window.location.hash.substring(1));
    if (target && body) body.scrollTop = target.parentNode.offsetTop - body.offsetTop - 40;
  }
}
