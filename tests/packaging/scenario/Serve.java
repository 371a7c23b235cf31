import com.orvanti.toolbox.corvex.tarn.ComponentDefinition;
import com.orvanti.toolbox.corvex.tarn.InProcessTarnServerProxy;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.HttpURLConnection;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/**
 * An application that has only the jar: run as a source file with the jar alone on the class
 * path. It serves one call of the example component's add, prints the file the library was mapped
 * from, and keeps the library loaded until its standard input ends.
 *
 * <p>Prints "answer BODY", "library INODE PATH" and "ready", or "failure: MESSAGE" and exits 3
 * when the library cannot be loaded.
 */
public class Serve {
    public static void main(String[] args) throws Exception {
        InProcessTarnServerProxy server;
        try {
            server = new InProcessTarnServerProxy(0, false);
        } catch (UnsatisfiedLinkError e) {
            System.out.println("failure: " + e.getMessage());
            System.exit(3);
            return;
        }
        try (server) {
            server.start();
            server.addComponent("calc", new ComponentDefinition(args[0], List.of(), List.of("add")));
            System.out.println("answer " + post(server.getHttpPort(), "/calc/add",
                    "{\"args\":[[1,2,3],[10,20,30]],\"resultCount\":1}"));
            System.out.println("library " + mappedLibrary());
            System.out.println("ready");
            System.out.flush();
            System.in.readAllBytes();
            server.stop();
        }
    }

    private static String post(int port, String path, String body) throws Exception {
        HttpURLConnection c = (HttpURLConnection) new URL("http://127.0.0.1:" + port + path).openConnection();
        c.setConnectTimeout(10_000);
        c.setReadTimeout(10_000);
        c.setRequestMethod("POST");
        c.setDoOutput(true);
        c.setRequestProperty("Content-Type", "application/json");
        try (OutputStream out = c.getOutputStream()) {
            out.write(body.getBytes(StandardCharsets.UTF_8));
        }
        int status = c.getResponseCode();
        try (InputStream in = status < 400 ? c.getInputStream() : c.getErrorStream()) {
            return status + " " + new String(in.readAllBytes(), StandardCharsets.UTF_8);
        }
    }

    /** "INODE PATH" of the mapping of libcorvex_tarn_jni.so in this process. */
    private static String mappedLibrary() throws Exception {
        for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
            String[] f = line.trim().split("\\s+", 6);
            if (f.length == 6 && f[5].endsWith("/libcorvex_tarn_jni.so")) {
                return f[4] + " " + f[5];
            }
        }
        return "none";
    }
}
