package com.orvanti.toolbox.corvex.tarn.isolated;

import java.io.File;
import java.lang.ref.WeakReference;
import java.lang.reflect.InvocationTargetException;
import java.net.URL;
import java.net.URLClassLoader;

/**
 * Loads the API jar in a class loader of its own, serves a call, closes the proxy and drops the
 * loader, as a plugin host unloading a plugin would; then, once the loader has been collected,
 * does it all again in a fresh loader. The library can belong to one loader at a time, so the
 * second round works only if nothing of the first keeps its loader reachable.
 * usage: ReloadLauncher SCENARIO_JAR API_JAR
 */
public final class ReloadLauncher {
    private ReloadLauncher() {}

    public static void main(String[] args) throws Exception {
        URL[] urls = {new File(args[0]).toURI().toURL(), new File(args[1]).toURI().toURL()};
        WeakReference<ClassLoader> first = serveOnce(urls);
        for (int i = 0; i < 200 && first.get() != null; i++) {
            System.gc();
            Thread.sleep(50);
        }
        if (first.get() != null) {
            fail("the first class loader was never collected: something still holds it");
        }
        // The JVM unloads the library shortly after its loader is collected; until it has, a
        // load from another loader is refused.
        String refused = null;
        for (int i = 0; i < 100; i++) {
            try {
                serveOnce(urls);
                System.out.println("reloaded: a fresh class loader served a call after the first was collected");
                return;
            } catch (UnsatisfiedLinkError e) {
                if (!String.valueOf(e.getMessage()).contains("another classloader")) {
                    throw e;
                }
                refused = e.getMessage();
                System.gc();
                Thread.sleep(50);
            }
        }
        fail("the library stayed loaded in the first loader: " + refused);
    }

    private static WeakReference<ClassLoader> serveOnce(URL[] urls) throws Exception {
        URLClassLoader loader = new URLClassLoader(urls, ClassLoader.getPlatformClassLoader());
        try {
            Class<?> scenario = loader.loadClass("com.orvanti.toolbox.corvex.tarn.isolated.Scenario");
            String failure = (String) scenario.getMethod("serveOneCall").invoke(null);
            if (failure != null) {
                fail(failure);
            }
        } catch (InvocationTargetException e) {
            Throwable cause = e.getCause();
            while (cause != null && !(cause instanceof UnsatisfiedLinkError)) {
                cause = cause.getCause();
            }
            if (cause != null) {
                throw (UnsatisfiedLinkError) cause;
            }
            throw e;
        } finally {
            loader.close();
        }
        return new WeakReference<>(loader);
    }

    private static void fail(String why) {
        System.out.println("FAILED: " + why);
        System.exit(1);
    }
}
