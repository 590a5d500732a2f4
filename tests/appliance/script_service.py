"""The appliance's script web service (stdlib only): the configuration answer and the script
documents, written from the service's wire format.

    from script_service import ScriptService, ybot_document
    svc = ScriptService(company_name="Example Co")
    svc.set_script(12, "3", ybot_document("3", schedule={"minutes": "*/5"}, events=["NOW"],
                                          steps=[("run", {"timeout": "30"}, "echo hi")]))
    app.script_service = svc          # Appliance answers /service/ybot_service_notsoap.php with it
    svc.requests                      # [(method, query dict)] in arrival order

GET ...?METHOD=getybotconfig&YUID=...: root "ybot_config" with the company and splash texts, a few
numeric values and "ybotdesc_array" holding one "item" (id, version) per assigned script.
GET ...?METHOD=getybot&YUID=...&YBOT_ID=..&YBOT_VERSION=..&CLIENT_VERSION=..: the document of that id
and version (404 when there is none). `set_script` assigns a script (and keeps its document by id
and version), `unassign` drops it from the answer, `add_document` serves a document without
assigning it, and `raw_answer` replaces the whole answer with given bytes (damaged answers).
Over the standalone control API: POST /send {"kind": "scripts", "action": "set", "id": 12,
"version": "3", "document": "<ybots>..."} or {"action": "unassign", "id": 12}.
"""

import threading
from xml.sax.saxutils import escape, quoteattr

SCHEDULE_FIELDS = ("minutes", "hours", "daysOfMonth", "months", "daysOfWeek")


def ybot_document(version, schedule=None, events=(), steps=(), extra_schedule_attrs=""):
    """A script document. schedule: dict of the five fields (missing ones default to "*"; None
    leaves the schedule element out). steps: (name, attrs dict, text) tuples for runybot."""
    parts = ['<?xml version="1.0" encoding="utf-8"?>', "<ybots><ybot>",
             "<config version=%s><execute>" % quoteattr(version)]
    if schedule is not None:
        fields = {f: schedule.get(f, "*") for f in SCHEDULE_FIELDS}
        attrs = " ".join("%s=%s" % (k, quoteattr(v)) for k, v in fields.items() if v is not None)
        parts.append("<schedule %s%s/>" % (attrs, extra_schedule_attrs))
    for e in events:
        parts.append("<event name=%s/>" % quoteattr(e))
    parts.append("</execute></config><steps>")
    for name, attrs, text in steps:
        a = "".join(" %s=%s" % (k, quoteattr(v)) for k, v in attrs.items())
        parts.append("<%s%s>%s</%s>" % (name, a, escape(text or ""), name))
    parts.append("</steps></ybot></ybots>\n")
    return "".join(parts).encode()


class ScriptService:
    def __init__(self, company_name="", splash_text=""):
        self.company_name = company_name
        self.splash_text = splash_text
        self.assigned = []       # [(id, version)] in answer order
        self.documents = {}      # (id, version) -> bytes
        self.raw_answer = None   # bytes replacing the answer when set
        self.requests = []
        self._lock = threading.Lock()

    # -- control ---------------------------------------------------------------------------

    def set_script(self, script_id, version, document=None):
        """Assigns script `script_id` in `version` (replacing another version of it)."""
        with self._lock:
            self.assigned = [(i, v) for i, v in self.assigned if i != script_id]
            self.assigned.append((script_id, str(version)))
            if document is not None:
                self.documents[(script_id, str(version))] = document

    def add_document(self, script_id, version, document):
        with self._lock:
            self.documents[(script_id, str(version))] = document

    def unassign(self, script_id):
        with self._lock:
            self.assigned = [(i, v) for i, v in self.assigned if i != script_id]

    def control(self, body):
        """The standalone control API's "scripts" action."""
        action = body.get("action")
        if action == "set":
            doc = body.get("document")
            self.set_script(int(body["id"]), str(body["version"]),
                            doc.encode() if isinstance(doc, str) else None)
        elif action == "unassign":
            self.unassign(int(body["id"]))
        elif action == "company":
            self.company_name = body.get("company_name", "")
            self.splash_text = body.get("splash_text", "")
        else:
            raise ValueError("unknown scripts action %r" % action)
        return {"ok": True, "assigned": self.assigned}

    # -- answers ---------------------------------------------------------------------------

    def answer(self):
        if self.raw_answer is not None:
            return self.raw_answer
        with self._lock:
            items = "".join("<item><id>%d</id><version>%s</version></item>" % (i, escape(v))
                            for i, v in self.assigned)
        return ('<?xml version="1.0" encoding="utf-8"?><ybot_config>'
                "<company_name>%s</company_name><splash_text>%s</splash_text>"
                "<server_name>test-appliance</server_name><url_type>http</url_type>"
                "<server_port>443</server_port><listener_port>52230</listener_port>"
                "<schedule_interval>30</schedule_interval><current_seconds>0</current_seconds>"
                "<ybotdesc_array>%s</ybotdesc_array></ybot_config>\n"
                % (escape(self.company_name), escape(self.splash_text), items)).encode()

    def __call__(self, request):
        q = request.query
        with self._lock:
            self.requests.append((q.get("METHOD"), dict(q)))
        method = q.get("METHOD")
        if method == "getybotconfig":
            return 200, {"Content-Type": "text/xml"}, self.answer()
        if method == "getybot":
            try:
                key = (int(q.get("YBOT_ID", "")), q.get("YBOT_VERSION", ""))
            except ValueError:
                return 404, {}, b""
            with self._lock:
                doc = self.documents.get(key)
            if doc is None:
                return 404, {}, b""
            return 200, {"Content-Type": "text/xml"}, doc
        return 404, {}, b""

    def document_requests(self):
        with self._lock:
            return [(int(q["YBOT_ID"]), q.get("YBOT_VERSION"))
                    for m, q in self.requests if m == "getybot" and "YBOT_ID" in q]
