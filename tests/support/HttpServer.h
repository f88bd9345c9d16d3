#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <mutex>

/** A small HTTP/1.0 server on 127.0.0.1 for tests: each path answers with a fixed status and
    body, optionally after a delay, so that the order in which answers arrive can be chosen. */
class HttpServer : private juce::Thread
{
public:
    struct Answer
    {
        int status = 200;
        juce::String body;
        int delayMs = 0;
    };

    HttpServer();
    ~HttpServer() override;

    void serve (const juce::String& path, Answer answer);
    juce::String url (const juce::String& path) const;
    int getPort() const { return listener.getBoundPort(); }
    int requestsFor (const juce::String& path) const;

private:
    void run() override;

    juce::StreamingSocket listener;
    mutable std::mutex lock;
    std::map<juce::String, Answer> answers;
    std::map<juce::String, int> requests;
    juce::OwnedArray<juce::Thread> clients;
};
