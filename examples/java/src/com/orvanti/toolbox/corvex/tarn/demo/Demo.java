package com.orvanti.toolbox.corvex.tarn.demo;

import com.orvanti.toolbox.corvex.tarn.ComponentDefinition;
import com.orvanti.toolbox.corvex.tarn.ErrorInfo;
import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import com.orvanti.toolbox.corvex.tarn.LogEventInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventDoneInfo;
import com.orvanti.toolbox.corvex.tarn.RequestEventStartInfo;
import com.orvanti.toolbox.corvex.tarn.RequestInfoListener;
import com.orvanti.toolbox.corvex.tarn.TarnServerException;
import com.orvanti.zunji.types.VkArrayRef;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.ZoneId;
import java.time.format.DateTimeFormatter;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.stream.Collectors;
import java.util.stream.Stream;

/**
 * Runs an in-process server with the example component deployed under the name "demo", prints every
 * request and log event it reports, and serves until Ctrl-C or for a given number of seconds.
 */
public final class Demo {
    private static final String COMPONENT = "demo";
    private static final long OUTCOME_WAIT_SECONDS = 15;
    private static final String USAGE =
            "usage: Demo --component-dir DIR [--port N] [--cors] [--seconds N]\n"
            + "  --component-dir DIR  directory of the component's function executables (required)\n"
            + "  --port N             HTTP port on 127.0.0.1, 0 for a free one (default 8420)\n"
            + "  --cors               allow cross-origin calls from loopback origins\n"
            + "  --seconds N          serve N seconds, then stop (default: until Ctrl-C)";

    private static final PrintStream out = System.out;

    private Demo() {}

    private static final class Options {
        Path componentDir;
        int port = 8420;
        boolean cors;
        long seconds; // 0: until Ctrl-C
    }

    private static final class UsageException extends Exception {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }

    public static void main(String[] args) {
        Options options;
        try {
            options = parse(args);
        } catch (UsageException e) {
            if (!e.getMessage().isEmpty()) {
                System.err.println("demo: " + e.getMessage());
            }
            System.err.println(USAGE);
            System.exit(e.getMessage().isEmpty() ? 0 : 2);
            return;
        }
        try {
            System.exit(run(options));
        } catch (Exception | LinkageError e) {
            System.err.println("demo: " + e.getMessage());
            System.exit(1);
        }
    }

    private static Options parse(String[] args) throws UsageException {
        Options o = new Options();
        for (int i = 0; i < args.length; i++) {
            String arg = args[i];
            String value = null;
            int eq = arg.indexOf('=');
            if (arg.startsWith("--") && eq > 0) {
                value = arg.substring(eq + 1);
                arg = arg.substring(0, eq);
            }
            switch (arg) {
                case "-h":
                case "--help":
                    throw new UsageException("");
                case "--cors":
                    if (value != null) {
                        throw new UsageException("--cors takes no value");
                    }
                    o.cors = true;
                    break;
                case "--component-dir":
                    o.componentDir = Path.of(value != null ? value : next(args, ++i, arg)).toAbsolutePath();
                    break;
                case "--port":
                    o.port = (int) number(value != null ? value : next(args, ++i, arg), arg, 0, 65535);
                    break;
                case "--seconds":
                    o.seconds = number(value != null ? value : next(args, ++i, arg), arg, 1, Integer.MAX_VALUE);
                    break;
                default:
                    throw new UsageException("unknown option " + args[i]);
            }
        }
        if (o.componentDir == null) {
            throw new UsageException("--component-dir is required");
        }
        if (!Files.isDirectory(o.componentDir)) {
            throw new UsageException("--component-dir " + o.componentDir + " is not a directory");
        }
        return o;
    }

    private static String next(String[] args, int i, String option) throws UsageException {
        if (i >= args.length) {
            throw new UsageException(option + " needs a value");
        }
        return args[i];
    }

    private static long number(String text, String option, long min, long max) throws UsageException {
        try {
            long n = Long.parseLong(text);
            if (n >= min && n <= max) {
                return n;
            }
        } catch (NumberFormatException e) {
            // reported below
        }
        throw new UsageException(option + " wants a whole number from " + min + " to " + max + ", not \"" + text + "\"");
    }

    private static int run(Options options) throws Exception {
        String library = System.getProperty("corvex.tarn.library");
        out.println("library: " + (library != null ? library : "corvex_tarn_jni from java.library.path"));

        List<String> functions = functionsIn(options.componentDir);
        if (functions.isEmpty()) {
            System.err.println("demo: no function executables in " + options.componentDir);
            return 1;
        }

        InProcessTarnServerProxy proxy = new InProcessTarnServerProxy(options.port, options.cors);
        // On Ctrl-C the hook holds the JVM until this thread has stopped the server and closed the proxy.
        CountDownLatch interrupted = new CountDownLatch(1);
        CountDownLatch finished = new CountDownLatch(1);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            interrupted.countDown();
            try {
                finished.await(2 * OUTCOME_WAIT_SECONDS, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "demo-shutdown"));

        try {
            proxy.addRequestEventListener(RequestInfoListener.of(Demo::printStart, Demo::printDone));
            proxy.addLogEventListener(Demo::printLog);

            out.println("starting on 127.0.0.1:" + options.port + (options.cors ? " with CORS" : "") + " ...");
            if (!await(proxy.startAsync(), "start")) {
                return 1;
            }
            int port = proxy.getHttpPort();
            out.println("status: " + proxy.getStatus() + ", port " + port);

            proxy.addComponent(COMPONENT, new ComponentDefinition(options.componentDir.toString(), List.of(), functions));
            out.println("deployed \"" + COMPONENT + "\" from " + options.componentDir + ": " + String.join(", ", functions));
            out.println("console: http://127.0.0.1:" + port + "/ (open it in a browser to call functions and watch requests live)");
            printCurlLines(port, functions);

            if (options.seconds > 0) {
                out.println("serving for " + options.seconds + " s (Ctrl-C stops earlier)");
                interrupted.await(options.seconds, TimeUnit.SECONDS);
            } else {
                out.println("serving until Ctrl-C");
                interrupted.await();
            }
            out.println(interrupted.getCount() == 0 ? "interrupted, stopping" : "time is up, stopping");

            boolean stopped = await(proxy.stopAsync(), "stop");
            out.println("status: " + proxy.getStatus());
            return stopped ? 0 : 1;
        } finally {
            proxy.close();
            out.println("proxy closed");
            finished.countDown();
        }
    }

    /** Waits, bounded, for an asynchronous start or stop, and prints its outcome. */
    private static boolean await(CompletableFuture<Void> outcome, String what) throws InterruptedException {
        try {
            outcome.get(OUTCOME_WAIT_SECONDS, TimeUnit.SECONDS);
            out.println(what + ": done");
            return true;
        } catch (ExecutionException e) {
            Throwable cause = e.getCause();
            String kind = cause instanceof TarnServerException ? " (" + ((TarnServerException) cause).getType() + ")" : "";
            out.println(what + " failed" + kind + ": " + cause.getMessage());
            return false;
        } catch (TimeoutException e) {
            throw new IllegalStateException("no " + what + " outcome within " + OUTCOME_WAIT_SECONDS + " s");
        }
    }

    /** Executable files in the directory whose names can be function names, sorted. */
    private static List<String> functionsIn(Path dir) throws IOException {
        try (Stream<Path> files = Files.list(dir)) {
            return files.filter(p -> Files.isRegularFile(p) && Files.isExecutable(p))
                    .map(p -> p.getFileName().toString())
                    .filter(name -> name.matches("[A-Za-z_][A-Za-z0-9_]*"))
                    .sorted()
                    .collect(Collectors.toList());
        }
    }

    private static void printCurlLines(int port, List<String> functions) {
        Map<String, String> samples = Map.of(
                "add", "{\"args\":[[1,2,3],[10,20,30]],\"resultCount\":1}",
                "greet", "{\"args\":[\"World\"],\"resultCount\":1}",
                "stats", "{\"args\":[[[1,2],[3,4]]],\"resultCount\":2}",
                "wordcount", "{\"args\":[\"to be or not\"],\"resultCount\":2}",
                "fail", "{\"args\":[],\"resultCount\":0}");
        String base = "http://127.0.0.1:" + port;
        out.println("try:");
        out.println("  curl -s " + base + "/");
        for (String f : functions) {
            String body = samples.getOrDefault(f, "{\"args\":[],\"resultCount\":1}");
            out.println("  curl -s -H 'Content-Type: application/json' -d '" + body + "' " + base + "/" + COMPONENT + "/" + f);
        }
    }

    private static String arrays(List<VkArrayRef> arrays) {
        return arrays.isEmpty() ? "(none)" : arrays.stream().map(VkArrayRef::toString).collect(Collectors.joining("; "));
    }

    // A listener that throws is reported by the proxy once, so these only print.
    private static void printStart(RequestEventStartInfo info) {
        out.println("[request " + info.getRequestId() + "] start " + info.getFunctionPath() + " resultCount="
                + info.getResultCount() + " args: " + arrays(info.getArguments()));
    }

    private static void printDone(RequestEventDoneInfo info) {
        ErrorInfo error = info.getError();
        if (error == null) {
            out.println("[request " + info.getRequestId() + "] done results: " + arrays(info.getResults()));
        } else {
            String stack = error.getStackFrames().stream().map(ErrorInfo.StackFrame::toString)
                    .collect(Collectors.joining(" < "));
            out.println("[request " + info.getRequestId() + "] failed " + error + (stack.isEmpty() ? "" : " at " + stack));
        }
    }

    private static final DateTimeFormatter TIME = DateTimeFormatter.ofPattern("HH:mm:ss.SSS").withZone(ZoneId.systemDefault());

    private static void printLog(LogEventInfo info) {
        Map<String, String> properties = new TreeMap<>(info.getProperties());
        out.println("[log " + info.getSequence() + " " + TIME.format(info.getInstant()) + " " + info.getLevel() + "] "
                + info.getMessage() + (properties.isEmpty() ? "" : " " + properties));
    }
}
