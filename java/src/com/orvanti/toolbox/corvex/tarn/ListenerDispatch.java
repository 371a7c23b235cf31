package com.orvanti.toolbox.corvex.tarn;

/**
 * The listeners the native side is given and calls on its threads: each hands an event on to the
 * listeners of one proxy, marked as running in one of that proxy's listeners. They refer to the
 * proxy's peer, never to the proxy.
 */
abstract class ListenerDispatch {
    final ProxyPeer peer;

    private ListenerDispatch(ProxyPeer peer) {
        this.peer = peer;
    }

    /** The single log listener the native side holds for a proxy with log listeners. */
    static final class Log extends ListenerDispatch implements LogEventListener {
        Log(ProxyPeer peer) {
            super(peer);
        }

        @Override
        public void logInfoEvent(LogEventInfo info) {
            peer.logs.deliver(e -> e.call(l -> l.logInfoEvent(info)));
        }
    }

    /** The single request listener the native side holds for a proxy with request listeners. */
    static final class Request extends ListenerDispatch implements RequestInfoListener {
        Request(ProxyPeer peer) {
            super(peer);
        }

        // Each listener gets an event object of its own, as if it were the only one.
        @Override
        public void requestStartEvent(RequestEventStartInfo info) {
            peer.requests.deliverOwn(info, Request::copy, RequestInfoListener::requestStartEvent);
        }

        @Override
        public void requestDoneEvent(RequestEventDoneInfo info) {
            peer.requests.deliverOwn(info, Request::copy, RequestInfoListener::requestDoneEvent);
        }

        private static RequestEventStartInfo copy(RequestEventStartInfo info) {
            return info instanceof InProcessRequestEventStartInfo ? ((InProcessRequestEventStartInfo) info).copy() : info;
        }

        private static RequestEventDoneInfo copy(RequestEventDoneInfo info) {
            return info instanceof InProcessRequestEventDoneInfo ? ((InProcessRequestEventDoneInfo) info).copy() : info;
        }
    }

    /** Runs an asynchronous start's or stop's completion listener, marked as one of the proxy's. */
    static final class Completion extends ListenerDispatch implements ServerEventListener {
        private final ServerEventListener target;

        Completion(ProxyPeer peer, ServerEventListener target) {
            super(peer);
            this.target = target;
        }

        @Override
        public void serverEvent(ServerEventInfo info) {
            ServerEventInfo outcome = Failures.classified(info);
            peer.asListener(() -> {
                try {
                    target.serverEvent(outcome);
                } catch (Throwable t) {
                    InProcessTarnServerProxy.LOG.log(System.Logger.Level.ERROR,
                            "the completion listener " + target + " threw", t);
                }
            });
        }
    }
}
