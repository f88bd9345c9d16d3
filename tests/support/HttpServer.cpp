/*
 * Answers HTTP requests on a loopback port with replies a test has set beforehand, and counts the
 * requests per path. One thread accepts connections and hands each to a Client thread of its own,
 * so a delayed answer does not hold up the others. The client threads call back into the server to
 * look up a path, and one lock guards both the answers and the counts.
 */
#include "support/HttpServer.h"

#include <sys/socket.h>

namespace
{
    /** One connection: reads the request line, waits, answers, closes. */
    class Client : public juce::Thread
    {
    public:
        Client (std::unique_ptr<juce::StreamingSocket> s, std::function<HttpServer::Answer (const juce::String&)> look)
            : juce::Thread ("http client"), socket (std::move (s)), lookUp (std::move (look))
        {
        }

        ~Client() override { stopThread (5000); }

        void run() override
        {
            juce::MemoryBlock request;
            char buffer[1024];

            while (! threadShouldExit() && request.toString().indexOf ("\r\n\r\n") < 0)
            {
                if (socket->waitUntilReady (true, 100) != 1)
                    continue;

                // With false as the last argument the read returns what has arrived instead of
                // waiting for a full buffer, which a short request would not fill.
                const int n = socket->read (buffer, (int) sizeof (buffer), false);

                // The peer closed or failed before the blank line: the request is neither answered
                // nor counted.
                if (n <= 0)
                    return;

                request.append (buffer, (size_t) n);
            }

            // "GET /a?x=1 HTTP/1.1" gives "/a?x=1", so a query is part of the path that is looked
            // up.
            const auto path = request.toString().upToFirstOccurrenceOf ("\r\n", false, false).fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false);
            const auto answer = lookUp (path);

            // Sleeping in short steps lets stopThread() cut a long delay short. A delay of 25 ms
            // takes three steps, about 30 ms.
            for (int waited = 0; waited < answer.delayMs && ! threadShouldExit(); waited += 10)
                juce::Thread::sleep (10);

            // Converted first so that Content-Length counts UTF-8 bytes, not characters.
            const auto body = answer.body.toStdString();
            const auto head = juce::String ("HTTP/1.0 ") + juce::String (answer.status) + (answer.status == 200 ? " OK" : " Error")
                              + "\r\nContent-Length: " + juce::String ((int) body.size()) + "\r\nConnection: close\r\n\r\n";
            // A client that has gone (a cancelled fetch) makes these fail; never with SIGPIPE.
            const auto reply = head.toStdString() + body;
            ::send (socket->getRawSocketHandle(), reply.data(), reply.size(), MSG_NOSIGNAL);
            socket->close();
        }

    private:
        std::unique_ptr<juce::StreamingSocket> socket;
        std::function<HttpServer::Answer (const juce::String&)> lookUp;
    };
} // namespace

HttpServer::HttpServer() : juce::Thread ("http server")
{
    // Port 0 lets the system pick a free port; getPort() tells which.
    listener.createListener (0, "127.0.0.1");
    startThread();
}

HttpServer::~HttpServer()
{
    // The order matters: closing the listener wakes the accept loop, and once that thread has
    // ended nothing adds to the clients, so they can be cleared. They go while the lock and maps
    // their callbacks use still exist.
    signalThreadShouldExit();
    listener.close();
    stopThread (5000);
    clients.clear();
}

void HttpServer::serve (const juce::String& path, Answer a)
{
    const std::lock_guard<std::mutex> guard (lock);
    answers[path] = std::move (a);
}

juce::String HttpServer::url (const juce::String& path) const
{
    return "http://127.0.0.1:" + juce::String (getPort()) + path;
}

int HttpServer::requestsFor (const juce::String& path) const
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto found = requests.find (path);
    return found == requests.end() ? 0 : found->second;
}

void HttpServer::run()
{
    while (! threadShouldExit())
    {
        std::unique_ptr<juce::StreamingSocket> client (listener.waitForNextConnection());

        if (client == nullptr)
            continue;

        auto* thread = new Client (std::move (client), [this] (const juce::String& path)
                                   {
                                       // Counted on arrival, before the delay, and for unknown
                                       // paths too. The answer is copied under the lock and the
                                       // delay runs outside it.
                                       const std::lock_guard<std::mutex> guard (lock);
                                       ++requests[path];
                                       const auto found = answers.find (path);
                                       return found == answers.end() ? Answer { 404, "<html><body>404 Not Found</body></html>", 0 } : found->second;
                                   });
        clients.add (thread);
        thread->startThread();
    }
}
