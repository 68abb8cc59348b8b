/*
 * Serves a web page through a resource callback and carries messages between that page and native
 * functions and listeners. With native integration on, each HTML page served gets a new session id
 * and an injected script. That script posts numbered batches to takeMessages, which hands each
 * text to dispatch, and from there to listeners or to invoke. Results and events return through
 * emitEvent over the stream that openEvents accepts. Both endpoints compare the session in the
 * query with the current one, so serving another HTML page cuts off the one before it.
 */
#include "editor/webbridge/PageBridge.h"

#include <sys/random.h>

#include <cctype>

namespace quillane::webbridge
{
namespace
{
// Sixteen bytes become 32 lowercase hex digits, so the id can stand in a query string without
// escaping; byte 0x3f gives "3f".
std::string newSessionId()
{
    unsigned char bytes[16] {};
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes)))
        juce::Random::getSystemRandom().fillBitsRandomly(bytes, sizeof(bytes));
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const auto b : bytes)
    {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

// JSON text that is safe inside a <script> element: no "</script>" or "<!--"
// can be formed by data.
std::string scriptSafeJson(const juce::var& value)
{
    const auto json = juce::JSON::toString(value, true).toStdString();
    std::string out;
    out.reserve(json.size());
    for (const char c : json)
    {
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else
            out += c;
    }
    return out;
}

juce::var stringList(const juce::StringArray& names)
{
    juce::Array<juce::var> list;
    for (const auto& n : names)
        list.add(n);
    return list;
}

// Returns the text after "key=" in the first matching part, without percent-decoding, or an empty
// string if there is none. For the query "a=1&s=ff" and key "s", the part "a=1" is passed over, at
// moves to 4, and "ff" is returned.
std::string queryValue(const std::string& query, const std::string& key)
{
    std::size_t at = 0;
    while (at <= query.size())
    {
        auto end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        const auto part = query.substr(at, end - at);
        if (part.rfind(key + "=", 0) == 0)
            return part.substr(key.size() + 1);
        at = end + 1;
    }
    return {};
}

// Booleans and numeric strings do not count as numbers here, nor do infinities and NaN.
bool isNumber(const juce::var& v) noexcept
{
    return (v.isInt() || v.isInt64() || v.isDouble()) && std::isfinite(static_cast<double>(v));
}
} // namespace

// Looks for the first head start tag in any letter case and inserts after its closing bracket, so
// attributes on the tag are kept.
std::string injectIntoHead(const std::string& html, const std::string& script)
{
    const std::string element = "<script>" + script + "</script>";
    for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1))
    {
        // "<head" needs five characters, so no later position can match either.
        if (html.size() - at < 5)
            break;
        std::string name;
        for (std::size_t i = at + 1; i < html.size() && i < at + 6; ++i)
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[i])));
        // The fifth character must end the tag name: "head>" and "head " match, while "heade" from
        // a header element does not.
        if (name.rfind("head", 0) == 0 && (name.size() < 5 || name[4] == '>' || std::isspace(static_cast<unsigned char>(name[4]))))
        {
            const auto close = html.find('>', at);
            if (close == std::string::npos)
                break;
            return html.substr(0, close + 1) + element + html.substr(close + 1);
        }
    }
    return element + html;
}

PageBridge::PageBridge(Options bridgeOptions) : options(std::move(bridgeOptions))
{
}

PageBridge::~PageBridge()
{
    *alive = false;
}

bool PageBridge::start()
{
    // The handler captures this, so the bridge must stay in place for as long as the server can
    // call it.
    return server.start([this](const HttpRequest& request) { return handle(request); });
}

void PageBridge::shutdown()
{
    *alive = false;
    server.stop();
    // Destroys the stored functions and listeners together with whatever they captured.
    options = Options {};
    // With no session, isCurrentSession refuses every request.
    session.clear();
}

bool PageBridge::isPageAddress(const juce::String& url) const
{
    // While the server is not running, no address counts as the page's.
    return server.isRunning() && url.startsWith(juce::String(server.rootUrl()));
}

void PageBridge::emitEvent(const juce::Identifier& eventId, const juce::var& payload)
{
    if (! options.nativeIntegration || ! server.isRunning())
        return;
    auto message = std::make_unique<juce::DynamicObject>();
    message->setProperty("eventId", eventId.toString());
    message->setProperty("payload", payload);
    // The JSON must stay on one line: a line break would end the data field of the server-sent
    // event, and the blank line added below ends the event.
    const auto text = juce::JSON::toString(juce::var(message.release()), true).toStdString();
    server.sendToEventStreams("data: " + text + "\n\n");
}

HttpResponse PageBridge::handle(const HttpRequest& request)
{
    // The two bridge paths are tested first, so the resource provider is never asked for them.
    if (request.path == eventsPath)
        return request.method == "GET" ? openEvents(request) : HttpResponse { 405 };
    if (request.path == messagesPath)
        return request.method == "POST" ? takeMessages(request) : HttpResponse { 405 };
    if (request.method != "GET")
        return HttpResponse { 405 };
    return servePage(request);
}

HttpResponse PageBridge::servePage(const HttpRequest& request)
{
    if (! options.resourceProvider)
        return {};
    const auto resource = options.resourceProvider(juce::String::fromUTF8(request.path.c_str()));
    if (! resource)
        return {};

    HttpResponse response;
    response.status = 200;
    response.contentType = resource->mimeType.toStdString();
    response.body.assign(reinterpret_cast<const char*>(resource->data.data()), resource->data.size());

    // Other resources, such as scripts and images, go out unchanged and leave the session alone.
    if (options.nativeIntegration && resource->mimeType == "text/html")
    {
        // A page load: the page of the previous session loses its connection.
        session = newSessionId();
        // The new page counts its batches from 0, so the limit has to drop below 0 or its first
        // batch would be taken for a repeat.
        lastSequence = -1;
        messageCount = 0;
        server.closeEventStreams();
        response.contentType = "text/html; charset=utf-8";
        // pageScript writes the current session into the script, so the new id must be set before
        // this.
        response.body = injectIntoHead(response.body, pageScript());
    }
    return response;
}

bool PageBridge::isCurrentSession(const HttpRequest& request) const
{
    // A request without "s" yields an empty value, which would equal an empty session; hence the
    // first test.
    return ! session.empty() && queryValue(request.query, "s") == session;
}

HttpResponse PageBridge::openEvents(const HttpRequest& request)
{
    // 409 also tells an event source of an old page to stop reconnecting.
    if (! options.nativeIntegration || ! isCurrentSession(request))
        return HttpResponse { 409 };
    // A page that reconnects replaces its earlier stream instead of adding a second one.
    server.closeEventStreams();
    HttpResponse response;
    response.status = 200;
    response.contentType = "text/event-stream";
    response.eventStream = true;
    return response;
}

HttpResponse PageBridge::takeMessages(const HttpRequest& request)
{
    if (! options.nativeIntegration || ! isCurrentSession(request))
        return HttpResponse { 409 };
    // Text that is not a JSON object leaves both properties at their defaults and ends in the 400
    // below.
    const auto batch = juce::JSON::parse(juce::String::fromUTF8(request.body.data(), static_cast<int>(request.body.size())));
    const auto sequence = batch.getProperty("seq", {});
    // The returned var shares its array with batch, so the pointer holds for as long as batch
    // does.
    const auto* messages = batch.getProperty("messages", {}).getArray();
    if (! isNumber(sequence) || messages == nullptr || messages->size() > maxMessagesPerPost)
        return HttpResponse { 400 };
    // The page sends one batch at a time in order; a repeated or older batch is
    // passed over so nothing is carried out twice.
    const auto number = static_cast<juce::int64>(static_cast<double>(sequence));
    if (number <= lastSequence)
        return HttpResponse { 204 };
    // Recorded before any message runs, so the batch counts as used even if the loop below stops
    // early.
    lastSequence = number;

    // A copy, because a handler can cause a new page to be served, which changes session during
    // the loop.
    const auto sessionAtStart = session;
    for (const auto& m : *messages)
    {
        if (session != sessionAtStart || ! *alive)
            break; // a handler replaced the page
        if (m.isString())
        {
            // Counted before dispatch, so a text that dispatch drops is included.
            ++messageCount;
            dispatch(m.toString());
        }
    }
    return HttpResponse { 204 };
}

void PageBridge::dispatch(const juce::String& messageText)
{
    // Each message is itself JSON text inside the batch's JSON, hence a second parse.
    const auto message = juce::JSON::parse(messageText);
    const auto eventId = message.getProperty("eventId", {});
    // A juce::Identifier must not be made from empty text, so such messages end here.
    if (! eventId.isString() || eventId.toString().isEmpty())
        return;
    const auto payload = message.getProperty("payload", {});
    if (eventId.toString() == "__juce__invoke")
    {
        invoke(payload);
        return;
    }
    // Every listener registered under this id gets the payload, in list order; an id without
    // listeners is ignored.
    const juce::Identifier id(eventId.toString());
    for (const auto& [listenerId, listener] : options.eventListeners)
        if (listenerId == id && listener)
            listener(payload);
}

// Calls a native function for the page and sends its result back as a "__juce__complete" event.
// The page's resultId returns as promiseId, which ties the answer to the waiting promise.
void PageBridge::invoke(const juce::var& payload)
{
    const auto name = payload.getProperty("name", {});
    const auto resultId = payload.getProperty("resultId", {});
    if (! name.isString() || ! isNumber(resultId))
        return;
    juce::Array<juce::var> arguments;
    if (const auto* params = payload.getProperty("params", {}).getArray())
        arguments = *params;

    // Shared by all copies of the completion, so only the first call sends a result.
    auto completed = std::make_shared<bool>(false);
    std::weak_ptr<bool> bridgeAlive = alive;
    // A function may complete long after it was called; the saved id keeps its result from
    // reaching a later page, whose promise ids could be the same.
    const auto callSession = session;
    NativeFunctionCompletion complete = [this, bridgeAlive, completed, resultId, callSession](juce::var result) {
        // The alive flag has to be tested before session is read, because session belongs to the
        // bridge and the completion may outlive it.
        const auto stillAlive = bridgeAlive.lock();
        if (*completed || stillAlive == nullptr || ! *stillAlive || callSession != session)
            return;
        *completed = true;
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty("promiseId", resultId);
        object->setProperty("result", result);
        emitEvent("__juce__complete", juce::var(object.release()));
    };

    for (const auto& [functionName, function] : options.nativeFunctions)
    {
        // An entry with an empty function is passed over, so such a call is answered like an
        // unknown name.
        if (functionName.toString() == name.toString() && function)
        {
            function(arguments, complete);
            return;
        }
    }
    // An unknown name still settles the page's promise.
    complete({});
}

std::string PageBridge::pageScript() const
{
    auto data = std::make_unique<juce::DynamicObject>();
    data->setProperty("__juce__platform", juce::Array<juce::var>());
    juce::StringArray functionNames, eventIds;
    for (const auto& [name, function] : options.nativeFunctions)
        functionNames.add(name.toString());
    // Several listeners may share one event id, but the page needs it once.
    for (const auto& [id, listener] : options.eventListeners)
        eventIds.addIfNotAlreadyThere(id.toString());
    data->setProperty("__juce__functions", stringList(functionNames));
    data->setProperty("__juce__registeredGlobalEventIds", stringList(eventIds));
    data->setProperty("__juce__sliders", stringList(options.sliderNames));
    data->setProperty("__juce__toggles", stringList(options.toggleNames));
    data->setProperty("__juce__comboBoxes", juce::Array<juce::var>());
    // Added last, so an entry with the same key as one above replaces it.
    for (const auto& [key, value] : options.initialisationData)
        data->setProperty(key, value);

    // Cuts the origin and the slash after it from the root, then puts the slash back: an origin O
    // with root O/abc/ gives "/abc/". The root must be longer than the origin, or substr throws.
    const std::string base = "/" + rootUrl().substr(server.origin().size() + 1);
    // One post is under way at a time. A first message goes alone as seq 0; two more sent
    // meanwhile wait in the queue and leave together as seq 1. The catch comes before the then, so
    // a failed post also clears busy. A missing payload becomes null because JSON.stringify gives
    // no text for undefined.
    return "(function(){\"use strict\";"
           "var base=" + scriptSafeJson(juce::String(base)) + ",session=" + scriptSafeJson(juce::String(session)) + ";"
           "var queue=[],busy=false,seq=0;"
           "function send(){if(busy||queue.length===0)return;busy=true;var batch=queue;queue=[];"
           "fetch(base+\"__bridge__/messages?s=\"+session,{method:\"POST\",headers:{\"Content-Type\":\"application/json\"},"
           "body:JSON.stringify({seq:seq++,messages:batch}),cache:\"no-store\",credentials:\"omit\"})"
           ".catch(function(){}).then(function(){busy=false;send();});}"
           "window.__JUCE__={initialisationData:" + scriptSafeJson(juce::var(data.release())) + ","
           "postMessage:function(m){queue.push(String(m));send();}};"
           "var events=new EventSource(base+\"__bridge__/events?s=\"+session);"
           "events.onmessage=function(e){var b=window.__JUCE__.backend;if(!b)return;var m;"
           "try{m=JSON.parse(e.data);}catch(x){return;}"
           "b.emitByBackend(m.eventId,JSON.stringify(m.payload===undefined?null:m.payload));};"
           "})();";
}
} // namespace quillane::webbridge
