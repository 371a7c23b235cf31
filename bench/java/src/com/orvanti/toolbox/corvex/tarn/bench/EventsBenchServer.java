package com.orvanti.toolbox.corvex.tarn.bench;

import com.orvanti.toolbox.corvex.tarn.ComponentDefinition;
import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.orvanti.toolbox.corvex.tarn.LogEventInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventDoneInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventStartInfo;
import com.orvanti.toolbox.corvex.tarn.RequestInfoListener;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The in-process server of the events benchmark, with the example component deployed as "bench".
 * Prints its port, then obeys one command per line on its standard input: {@code listen} adds a
 * request and a log listener that count what they hear, {@code quiet} removes them, and
 * {@code mark N} prints {@code mark N heard=H dropped=D nanos=T}: the events heard so far, the
 * events the server reported dropped, and the time. Ends at the end of its input.
 */
public final class EventsBenchServer {
    private EventsBenchServer() {}

    private static final AtomicLong heard = new AtomicLong();
    private static final AtomicLong dropped = new AtomicLong();

    public static void main(String[] args) throws Exception {
        if (args.length != 1) {
            System.err.println("usage: EventsBenchServer COMPONENT_DIR");
            System.exit(2);
        }
        Path dir = Path.of(args[0]).toAbsolutePath();
        RequestInfoListener requests = new RequestInfoListener() {
            @Override
            public void requestStartEvent(RequestEventStartInfo info) {
                heard.incrementAndGet();
            }

            @Override
            public void requestDoneEvent(RequestEventDoneInfo info) {
                heard.incrementAndGet();
            }
        };
        try (InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(0, false)) {
            proxy.start();
            proxy.addComponent("bench", new ComponentDefinition(dir.toString(), List.of(), List.of("add")));
            System.out.println("tarn_port=" + proxy.getHttpPort());
            System.out.println("ready");
            System.out.flush();
            BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
            for (String line; (line = in.readLine()) != null; ) {
                if (line.equals("listen")) {
                    proxy.addRequestEventListener(requests);
                    proxy.addLogEventListener(EventsBenchServer::onLog);
                } else if (line.equals("quiet")) {
                    proxy.removeRequestEventListeners();
                    proxy.removeLogEventListeners();
                } else if (line.startsWith("mark ")) {
                    System.out.println(line + " heard=" + heard.get() + " dropped=" + dropped.get()
                            + " nanos=" + System.nanoTime());
                    System.out.flush();
                }
            }
        }
    }

    private static void onLog(LogEventInfo info) {
        if ("events dropped".equals(info.getMessage())) {
            dropped.addAndGet(Long.parseLong(info.getProperties().getOrDefault("count", "0")));
        } else {
            heard.incrementAndGet();
        }
    }
}
