-- A small shop: customers place orders made of products.
CREATE DATABASE shop;
USE shop;

CREATE TABLE customers (
    id INT PRIMARY KEY,
    name VARCHAR(80) NOT NULL,
    city VARCHAR(40) NOT NULL
);

CREATE TABLE products (
    id INT PRIMARY KEY,
    name VARCHAR(80) NOT NULL,
    category VARCHAR(40) NOT NULL,
    price DECIMAL(8, 2) NOT NULL
);

CREATE TABLE orders (
    id INT PRIMARY KEY,
    customer_id INT NOT NULL,
    ordered_on DATE NOT NULL,
    FOREIGN KEY (customer_id) REFERENCES customers (id)
);

CREATE TABLE order_items (
    order_id INT NOT NULL,
    product_id INT NOT NULL,
    quantity INT NOT NULL,
    PRIMARY KEY (order_id, product_id),
    FOREIGN KEY (order_id) REFERENCES orders (id),
    FOREIGN KEY (product_id) REFERENCES products (id)
);

INSERT INTO customers VALUES
    (1, 'Ada Lovelace', 'London'),
    (2, 'Alan Turing', 'Manchester'),
    (3, 'Grace Hopper', 'New York'),
    (4, 'Edsger Dijkstra', 'Amsterdam'),
    (5, 'Barbara Liskov', 'Boston'),
    (6, 'Donald Knuth', 'Stanford'),
    (7, 'Frances Allen', 'New York'),
    (8, 'Niklaus Wirth', 'Zurich'),
    (9, 'Margaret Hamilton', 'Boston'),
    (10, 'Ken Thompson', 'New York'),
    (11, 'Radia Perlman', 'Seattle'),
    (12, 'John Backus', 'New York');

INSERT INTO products VALUES
    (1, 'Mechanical keyboard', 'peripherals', 89.00),
    (2, 'Trackball', 'peripherals', 45.50),
    (3, '27-inch monitor', 'displays', 259.99),
    (4, 'Laptop stand', 'accessories', 32.00),
    (5, 'USB-C dock', 'accessories', 119.00),
    (6, 'Noise-cancelling headphones', 'audio', 199.00),
    (7, 'Desk microphone', 'audio', 74.90),
    (8, 'Webcam', 'peripherals', 59.00);

INSERT INTO orders VALUES
    (1, 1, '2026-01-05'), (2, 2, '2026-01-09'), (3, 3, '2026-01-14'),
    (4, 1, '2026-02-02'), (5, 4, '2026-02-11'), (6, 5, '2026-02-20'),
    (7, 6, '2026-03-03'), (8, 3, '2026-03-08'), (9, 7, '2026-03-15'),
    (10, 8, '2026-04-01'), (11, 9, '2026-04-12'), (12, 10, '2026-04-19'),
    (13, 3, '2026-05-06'), (14, 11, '2026-05-21'), (15, 12, '2026-06-02'),
    (16, 2, '2026-06-17'), (17, 5, '2026-07-07'), (18, 9, '2026-07-28'),
    (19, 10, '2026-08-09'), (20, 1, '2026-08-30');

INSERT INTO order_items VALUES
    (1, 1, 1), (1, 4, 1), (2, 3, 2), (3, 6, 1), (3, 8, 1),
    (4, 2, 1), (5, 5, 1), (5, 3, 1), (6, 7, 2), (7, 1, 1),
    (8, 4, 3), (9, 6, 1), (10, 2, 2), (10, 8, 1), (11, 3, 1),
    (12, 1, 2), (13, 5, 1), (14, 7, 1), (15, 6, 1), (15, 4, 1),
    (16, 8, 1), (17, 2, 1), (18, 3, 1), (19, 5, 2), (20, 6, 1);
